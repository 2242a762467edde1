// Stand-in for libbase: the wrapper includes it for declarations it no
// longer uses.
#pragma once
#include <memory>
#include <string>
