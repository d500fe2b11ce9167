/*
 * Turns durations, times, lists, floating-point numbers and JSON values into text. Durations are
 * built from right to left in a fixed buffer: the unit goes in first, then FmtFrac and FmtInt put
 * digits in front of it and hand back the new start. FormatJsonValue walks a value recursively and
 * sends its numbers through FormatFloat, which takes the shortest digits apart and lays them out
 * in plain or exponent form.
 */
#include "utils/tools/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>

namespace obv::tools {
namespace {

// Writes v's last prec digits as a fraction without trailing zeros into buf (backwards from w).
// Returns the new write position and v / 10^prec.
int FmtFrac(char* buf, int w, uint64_t v, int prec, uint64_t* rest) {
  // Turns true at the first non-zero digit from the right, so trailing zeros are dropped but inner
  // ones stay: v = 1500 with prec 3 writes ".5" and leaves 1 in rest.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  // The loop below writes nothing for 0, and a text such as "1m0s" needs that digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Holds the longest result, "-2562047h47m16.854775808s", which takes 25 bytes.
  char buf[32];
  int w = sizeof(buf);
  const int64_t n = d.count();
  // Negating the smallest int64 would overflow, so 1 is added before the negation and again
  // afterwards as unsigned.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  const bool neg = n < 0;
  if (u < 1000000000ULL) {
    int prec = 0;
    w--;
    buf[w] = 's';
    // w now stands on the byte for the unit's prefix, which the branches below fill in place. Zero
    // has no prefix and leaves early.
    w--;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      w--;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    // prec matches the unit, so whole units remain in u: 1500000 ns with prec 6 gives "1.5ms".
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Splits off the nanoseconds and leaves whole seconds: 123004000000 ns writes ".004", then 123
    // % 60 = 3, and the 2 left over are minutes, giving "2m3.004s".
    w = FmtFrac(buf, w, u, 9, &u);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        // Hours are the largest unit and are not reduced, so 25 hours give "25h0m0s".
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - static_cast<size_t>(w));
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::system_clock::to_time_t(t);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     static_cast<int>(ms < 0 ? ms + 1000 : ms));
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double:
  // 1234.5 becomes "1.2345e+03", taken apart below into digits 12345 and exponent 3.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp = std::stoi(std::string(sci.substr(e + 1)));
  const int nd = static_cast<int>(digits.size());
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    // 0.00015 has digits 15 and exponent -4, so dp is -3 and three zeros follow the point.
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    // 1200 has digits 12 and dp 4, so two zeros fill the places up to the point.
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

std::string FormatJsonValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers pass through double as well: 1234567 prints as "1.234567e+06", and integers
      // beyond 2^53 may be rounded.
      return FormatFloat(v.get<double>());
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key() + ":" + FormatJsonValue(it.value());
      }
      return out + "]";
    }
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += FormatJsonValue(v[i]);
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

}  // namespace obv::tools
