/*
 * Turns a float or double into JSON number text through one shared template. std::to_chars
 * supplies the digits in scientific form, which are split into sign, digit string and exponent.
 * The place of the decimal point, kk, then picks one of four layouts.
 */
#include "platform/runtime/numeric.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace qv::runtime {

namespace {

// Lays out the shortest round-trip digits of `value` as JSON: plain decimal
// while the decimal exponent is moderate, otherwise d.ddd e<exp>.
template <class F>
std::string format_json(F value, int max_integral_digits) {
    if (!std::isfinite(value)) return "null";
    char buf[64];
    // Scientific form gives the shortest digits and the exponent: -d.ddde+XX.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc()) return "null";
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));

    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    // value = 0.digits * 10^kk
    const int kk = exp10 + 1;

    // 1500.0 arrives as 1.5e+03, so digits is "15", kk is 4 and two zeros are appended, giving
    // 1500.0.
    if (length <= kk && kk <= max_integral_digits) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (0 < kk && kk <= max_integral_digits) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (-6 < kk && kk <= 0) {
        out += "0.";
        // 0.00123 has digits "123" and kk -2, so two zeros follow the point.
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        // kk - 1 is the scientific exponent again, and std::to_string drops the plus sign, so e+20
        // becomes e20.
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

std::string format_json_float(float value) { return format_json(value, 13); }
std::string format_json_float(double value) { return format_json(value, 16); }

}  // namespace qv::runtime
