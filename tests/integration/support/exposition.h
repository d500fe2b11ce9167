// Reading a running exporter's own HTTP answers: GET a path, and the samples of a text exposition.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace obv::it {

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
};
Answer Get(int port, const std::string& path);

// Sample lines of a text exposition: "name{labels}" -> value.
std::map<std::string, double> Samples(const std::string& text);

// The sum of the samples of name whose labels contain every one of `having` ("k=\"v\"").
double Sum(const std::map<std::string, double>& samples, const std::string& name,
           const std::vector<std::string>& having = {});

}  // namespace obv::it
