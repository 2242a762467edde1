// Stand-in for libbase's header: sepol_wrap.cpp uses none of its
// functions, only the standard headers the real one brings in.
#pragma once
#include <memory>
#include <string>
