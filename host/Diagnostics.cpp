#include "Diagnostics.h"

#include <cstdio>

void Diagnostics::Line(std::string_view text)
{
	fmt::print(stderr, "{}", text);
}
