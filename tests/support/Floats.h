// Exact float values for expectations: the float nearest a quotient of two integers, as the
// tablet stores its normalised positions and pressures, and the bit pattern of a float for
// comparisons that tell 0.0 from -0.0. Pure functions.
#pragma once

#include <SupportDefs.h>

// The float nearest to numerator / denominator (the quotient taken in double precision, then
// rounded once), for example quotient(256, 511) is 0.50097847.
float quotient(double numerator, double denominator);

uint32 float_bits(float value);
