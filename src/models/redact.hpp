#pragma once
// What the console may show of a fleet configuration. Vehicle tokens and the time-series database
// token give access to robots and data, so wherever a record is printed they are replaced by one
// fixed mark; the files the agent reads keep the real values.

#include <string>
#include <string_view>

#include "models/fleets.hpp"

namespace orvel::models {

// Chosen so that it reads as plain text in YAML and cannot be mistaken for a real token.
inline constexpr std::string_view kRedactionMark = "<redacted>";

// A copy with every vehicle's token and the influx token (when there is one) replaced by the mark.
Configuration redactTokens(Configuration conf);

// The record on one line with its field names, tokens shown as the mark:
//   {UUID:"f1" Fleet:"north" Topics:<nil> Vehicles:[{UUID:"v1" Token:<redacted> ...}] ...}
// Texts are quoted so that a line break or control character in a value cannot break the line;
// absent values show as <nil>, lists as [...], maps as map[...] with sorted keys.
std::string describeRedacted(const Configuration& conf);

}  // namespace orvel::models
