// What the relay handler answered, recorded by the HttpExchange stand-in
// (relay_exchange_stand_in.cpp) instead of being sent.
#pragma once

#include <string>

namespace fuzz {

struct RelayAnswer {
  int status = 0;
  int begins = 0;
  std::string body;
};

RelayAnswer& relay_answer();

}  // namespace fuzz
