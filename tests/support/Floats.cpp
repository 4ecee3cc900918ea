/*
 * Divides in double before narrowing, and copies bits with memcpy for defined behaviour.
 */
#include "Floats.h"

#include <cstring>

float quotient(double numerator, double denominator)
{
	return (float)(numerator / denominator);
}

uint32 float_bits(float value)
{
	uint32 bits;
	std::memcpy(&bits, &value, sizeof(bits));
	return bits;
}
