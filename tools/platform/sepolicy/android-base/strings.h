// Stand-in for libbase's header: sepol_wrap.cpp uses none of its
// functions.
#pragma once
#include <string>
