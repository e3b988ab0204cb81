/*
 * Formats conversion errors as text, writing each number as the shortest decimal that reads back
 * to the same double, in positional notation. shortest_digits takes to_chars' shortest scientific
 * form, splits it into digits and exponent, and on an exact tie switches to the larger string.
 * append_number handles NaN, sign, infinity and zero itself, then places the decimal point from
 * the exponent. CastError::fmt builds the message from it and reports an allocation failure as
 * false, which to_string turns back into std::bad_alloc.
 */
#include "tavrin_core/cast_error.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <new>
#include <string_view>
#include <system_error>

namespace tavrin_core {

namespace {

// Significant digits and exponent of "d.ddde±x" as written by to_chars.
struct Scientific {
    std::string digits;  // no leading or trailing zeros
    int exp10 = 0;       // value = d1.d2d3... * 10^exp10
};

// "1.2500e+03" gives digits "125" and exp10 3. The '+' is skipped because from_chars for int
// accepts only '-'. Only magnitudes are passed in, so no leading sign is met.
Scientific parse_scientific(const char* first, const char* last) {
    Scientific s;
    const char* p = first;
    for (; p != last && *p != 'e'; ++p) {
        if (*p != '.') s.digits.push_back(*p);
    }
    if (p != last) {
        ++p;
        if (p != last && *p == '+') ++p;
        std::from_chars(p, last, s.exp10);
    }
    while (s.digits.size() > 1 && s.digits.back() == '0') s.digits.pop_back();
    return s;
}

// Reads the digits as an integer scaled by 10^(exp10 - n + 1): digits "125" with exp10 3 become
// "125e1", which is 1250.
double read_back(const Scientific& s) {
    std::string text = s.digits + "e" + std::to_string(s.exp10 - static_cast<int>(s.digits.size()) + 1);
    double v = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

// Shortest round-trip digits of a positive finite value; of two equally
// near shortest strings, the larger.
Scientific shortest_digits(double mag) {
    std::array<char, 64> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), mag, std::chars_format::scientific);
    Scientific best = parse_scientific(buf.data(), res.ptr);

    // A tie needs the exact value to have exactly one digit more, a 5.
    std::array<char, 1100> exact_buf{};
    // With its trailing zeros stripped, this long form is taken as the exact expansion of mag.
    res = std::to_chars(exact_buf.data(), exact_buf.data() + exact_buf.size(), mag,
                        std::chars_format::scientific, 1000);
    const Scientific exact = parse_scientific(exact_buf.data(), res.ptr);
    const std::size_t n = best.digits.size();
    if (exact.exp10 != best.exp10 || exact.digits.size() != n + 1 || exact.digits.back() != '5' ||
        exact.digits.compare(0, n, best.digits) != 0) {
        return best;
    }
    Scientific up = best;
    int i = static_cast<int>(n) - 1;
    // Adds one to the last digit with carry: "12" becomes "13"; "99" becomes "00", gets a leading
    // '1' and exp10 + 1, and is stripped to "1".
    for (; i >= 0 && up.digits[i] == '9'; --i) up.digits[i] = '0';
    if (i >= 0) {
        ++up.digits[i];
    } else {
        up.digits.insert(up.digits.begin(), '1');
        ++up.exp10;
    }
    while (up.digits.size() > 1 && up.digits.back() == '0') up.digits.pop_back();
    // The larger string is kept only if it still reads back to mag.
    if (read_back(up) == mag) return up;
    return best;
}

}  // namespace

void append_number(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::signbit(value)) out += '-';
    if (std::isinf(value)) {
        out += "inf";
        return;
    }
    if (value == 0.0) {
        out += '0';
        return;
    }
    // Worked cases: 0.00123 gives digits "123" and exp10 -3, so e is -2 and the text is "0.00123";
    // 12.5 gives e 2 < n 3, so "12.5"; 1500 gives "15" with e 4, so "1500".
    const Scientific s = shortest_digits(std::fabs(value));
    const int n = static_cast<int>(s.digits.size());
    const int e = s.exp10 + 1;  // value = 0.d1d2... * 10^e
    if (e <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-e), '0');
        out += s.digits;
    } else if (e < n) {
        out.append(s.digits, 0, static_cast<std::size_t>(e));
        out += '.';
        out.append(s.digits, static_cast<std::size_t>(e));
    } else {
        out += s.digits;
        out.append(static_cast<std::size_t>(e - n), '0');
    }
}

std::string number_text(double value) {
    std::string out;
    append_number(out, value);
    return out;
}

bool CastError::fmt(std::string& sink) const noexcept {
    // Catching bad_alloc keeps the noexcept promise; on false the sink may already hold part of
    // the message.
    try {
        if (kind == Kind::NonFinite) {
            sink += "Cannot cast ";
            append_number(sink, value);
            sink += " to integer type without scalar_map";
        } else {
            sink += "Value ";
            append_number(sink, value);
            sink += " out of range [";
            append_number(sink, min);
            sink += ", ";
            append_number(sink, max);
            sink += "]. Set out_of_range='clamp' or out_of_range='wrap' to handle this.";
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::string CastError::to_string() const {
    std::string out;
    if (!fmt(out)) throw std::bad_alloc();
    return out;
}

}  // namespace tavrin_core
