/*
 * Keeps tokens out of printed records in two independent ways. redactTokens returns a record of
 * the same shape with the tokens overwritten, while describeRedacted walks the original through a
 * Describer, which appends to one string and puts the mark where a token would stand. The
 * Describer's methods nest as the record does: configuration calls vehicle, vehicle calls topics
 * and offsets, and free-form values recurse through value, list and map. The order of calls is
 * therefore the order of the output.
 */
#include "models/redact.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "base/text.hpp"

namespace orvel::models {

// Works on its by-value copy, so the caller's record keeps the real tokens.
Configuration redactTokens(Configuration conf) {
  if (conf.Vehicles) {
    for (Vehicle& vehicle : *conf.Vehicles) vehicle.Token = std::string(kRedactionMark);
  }
  // An absent token stays absent, so the output still tells whether one was set; vehicle tokens
  // are marked even when empty.
  if (conf.InfluxDetails.Token) conf.InfluxDetails.Token = std::string(kRedactionMark);
  return conf;
}

namespace {

constexpr std::string_view kNil = "<nil>";

// Shortest form that reads back to the same double; exponent form outside 1e-4 <= |x| < 1e6,
// the way a default-formatted float usually looks in such dumps (1.234567e+06, 1e-05).
std::string formatNumber(double value) {
  char sci[64];
  auto sciEnd = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const std::string_view sciText(sci, static_cast<size_t>(sciEnd - sci));
  const auto e = sciText.find('e');
  // 250000 gives 2.5e+05, exponent 5, and prints as 250000; 1234567 gives exponent 6 and stays
  // 1.234567e+06. Infinity and NaN have no 'e': find returns npos, e + 1 wraps to 0, and atoi of a
  // word is 0, so they take the fixed branch.
  const int exponent = std::atoi(std::string(sciText.substr(e + 1)).c_str());
  if (exponent < -4 || exponent >= 6) return std::string(sciText);
  // With the exponent between -4 and 5 the shortest fixed form stays well under 64 characters, so
  // the conversion cannot run out of room.
  char fixed[64];
  auto fixedEnd = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed).ptr;
  return std::string(fixed, fixedEnd);
}

class Describer {
 public:
  // Moves the text out, so it has to be the last call on a Describer.
  std::string take() { return std::move(out_); }

  void text(std::string_view value) { out_ += base::quote(value); }
  void mark() { out_ += kRedactionMark; }

  void optionalText(const std::optional<std::string>& value) {
    if (value) {
      text(*value);
    } else {
      out_ += kNil;
    }
  }

  void value(const FreeForm& v) {
    std::visit(
        [this](const auto& data) {
          using T = std::decay_t<decltype(data)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            out_ += kNil;
          } else if constexpr (std::is_same_v<T, bool>) {
            out_ += base::boolText(data);
          } else if constexpr (std::is_same_v<T, double>) {
            out_ += formatNumber(data);
          } else if constexpr (std::is_same_v<T, std::string>) {
            text(data);
          } else if constexpr (std::is_same_v<T, FreeForm::List>) {
            // Each element goes back through value, so lists and maps may nest; a list of 1 and
            // 2.5 prints as [1 2.5].
            list(data, [this](const FreeForm& item) { value(item); });
          } else {
            map(data);
          }
        },
        v.data);
  }

  void map(const codec::ValueMap& m) {
    out_ += "map[";
    bool first = true;
    for (const auto& [key, item] : m) {
      if (!first) out_ += ' ';
      first = false;
      text(key);
      out_ += ':';
      value(item);
    }
    out_ += ']';
  }

  // Absent variables print as map[], just like an empty map, not as <nil>.
  void map(const VariableMap& m) { map(m ? *m : codec::ValueMap{}); }

  template <class T, class F>
  void list(const std::vector<T>& items, F each) {
    out_ += '[';
    bool first = true;
    for (const T& item : items) {
      if (!first) out_ += ' ';
      first = false;
      each(item);
    }
    out_ += ']';
  }

  // Opens a field: "{Name:" for the first one of a record, " Name:" for the others.
  void field(std::string_view name, bool first = false) {
    out_ += first ? "{" : " ";
    out_ += name;
    out_ += ':';
  }
  void close() { out_ += '}'; }

  // present does its own appending and runs only when there is a value.
  template <class T, class F>
  void optional(const std::optional<T>& v, F present) {
    if (v) {
      present(*v);
    } else {
      out_ += kNil;
    }
  }

  void topic(const VehicleTopic& t) {
    field("Topic", true);
    text(t.Topic);
    field("MessageType");
    text(t.MessageType);
    close();
  }

  void topics(const VehicleTopicContainer& c) {
    auto one = [this](const std::optional<VehicleTopic>& t) {
      optional(t, [this](const VehicleTopic& v) { topic(v); });
    };
    field("Pose", true);
    one(c.Pose);
    field("Battery");
    one(c.Battery);
    field("Goal");
    one(c.Goal);
    field("GoalCancel");
    one(c.GoalCancel);
    field("GoalArray");
    one(c.GoalArray);
    field("GoalStatus");
    one(c.GoalStatus);
    close();
  }

  void offsets(const MapOffsets& o) {
    field("XOffset", true);
    out_ += formatNumber(o.XOffset);
    field("YOffset");
    out_ += formatNumber(o.YOffset);
    field("ROffset");
    out_ += formatNumber(o.ROffset);
    close();
  }

  void vehicle(const Vehicle& v) {
    field("UUID", true);
    text(v.UUID);
    field("Token");
    // The token itself is not read here, so neither its text nor its length reaches the output.
    mark();
    field("Prefix");
    text(v.Prefix);
    field("SerialNumber");
    text(v.SerialNumber);
    field("Topics");
    optional(v.Topics, [this](const VehicleTopicContainer& c) { topics(c); });
    field("MapOffsets");
    optional(v.MapOffsets, [this](const MapOffsets& o) { offsets(o); });
    field("Variables");
    map(v.Variables);
    close();
  }

  void configuration(const Configuration& c) {
    field("UUID", true);
    text(c.UUID);
    field("Fleet");
    text(c.Fleet);
    field("Topics");
    value(c.Topics);
    field("Vehicles");
    // Gives the conditional below two const lvalues, so the vehicles are walked in place without a
    // copy. An absent list prints as [].
    static const std::vector<Vehicle> kNoVehicles;
    list(c.Vehicles ? *c.Vehicles : kNoVehicles, [this](const Vehicle& v) { vehicle(v); });
    field("MqttID");
    text(c.MqttID);
    field("InfluxDetails");
    // Starts a nested record, giving InfluxDetails:{Token:, which must be closed before Variables
    // continues the outer one.
    field("Token", true);
    if (c.InfluxDetails.Token) {
      mark();
    } else {
      out_ += kNil;
    }
    field("Host");
    optionalText(c.InfluxDetails.Host);
    close();
    field("Variables");
    map(c.Variables);
    field("IntegrationType");
    text(c.IntegrationType);
    close();
  }

 private:
  std::string out_;
};

}  // namespace

std::string describeRedacted(const Configuration& conf) {
  Describer d;
  d.configuration(conf);
  return d.take();
}

}  // namespace orvel::models
