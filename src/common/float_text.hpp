// Decimal text of 32-bit floats with the fewest digits that read back to the
// same float. Two shapes: the plain form used in messages ("2000000000",
// "22.5", "0.0001", never an exponent) and the record form used in the
// configuration's text form ("2000000000.0", "22.5", "1e-5": always a fraction,
// an exponent only for magnitudes below 1e-4 or from 1e16 up).
#pragma once

#include <string>

namespace tamsio {

// Shortest round-trip digits, positional notation, no forced fraction.
// Not-a-number prints as "NaN", infinities as "inf" and "-inf".
std::string float_plain(float value);

// Shortest round-trip digits with a fractional part, or d.ddde<exp> for
// non-zero magnitudes below 1e-4 or from 1e16 up.
std::string float_record(float value);

}  // namespace tamsio
