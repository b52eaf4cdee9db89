/*
 * Implements the tagged value, the typed getters and the hash map that stores the values. A read
 * copies the stored value into a local one, checks its tag and only then writes the caller's
 * variable. Ownership of text rests on the tag: each string value has its own allocation, and the
 * tag decides whether there is anything to free.
 */
#include "kestralon/infra/Configuration.h"

#include <cstring>
#include <map>

namespace Quorvel {

ParameterValue::ParameterValue(const ParameterValue& in_other) : m_type(TYPE_NONE) {
  m_value.m_pString = nullptr;
  copyFrom(in_other);
}

ParameterValue& ParameterValue::operator=(const ParameterValue& in_other) {
  // Assigning a value to itself must be skipped, as its text would be freed before it was copied.
  if (this != &in_other) {
    // Has to run while m_type still describes the old value; copyFrom() overwrites both the tag
    // and the pointer.
    deallocateString();
    copyFrom(in_other);
  }
  return *this;
}

ParameterValue::~ParameterValue() { deallocateString(); }

// Overwrites without freeing, so the target must be new or already released.
void ParameterValue::copyFrom(const ParameterValue& in_other) {
  m_type = in_other.m_type;
  // Copying the union of a string would leave two owners deleting the same characters, so the text
  // is duplicated instead.
  if (m_type == TYPE_STRING)
    initUnionFromString(in_other.m_value.m_pString, nullptr);
  else
    m_value = in_other.m_value;
}

ParameterValue ParameterValue::ofString(const char* in_text) {
  ParameterValue v(TYPE_STRING);
  v.initUnionFromString(in_text, nullptr);
  return v;
}

ParameterValue ParameterValue::ofInt(int32_t in_value) {
  ParameterValue v(TYPE_INT);
  v.setInt(in_value);
  return v;
}

ParameterValue ParameterValue::ofBool(bool in_value) {
  ParameterValue v(TYPE_BOOL);
  v.setBool(in_value);
  return v;
}

ParameterValue ParameterValue::ofFloat(float in_value) {
  ParameterValue v(TYPE_FLOAT);
  v.setFloat(in_value);
  return v;
}

// Sets the tag as well, so the value becomes a string whatever it was. Text held earlier must be
// released first.
void ParameterValue::initUnionFromString(const char* in_text, const char*) {
  m_type = TYPE_STRING;
  if (!in_text) {
    m_value.m_pString = nullptr;
    return;
  }
  const std::size_t n = std::strlen(in_text);
  // The extra byte is for the terminator: "abc" gives n = 3, so 4 bytes are allocated and copied.
  m_value.m_pString = new char[n + 1];
  std::memcpy(m_value.m_pString, in_text, n + 1);
}

void ParameterValue::deallocateString() {
  // For the other types the union holds a number or nothing, which must not be deleted as a
  // pointer.
  if (m_type == TYPE_STRING) {
    delete[] m_value.m_pString;
    m_value.m_pString = nullptr;
  }
}

std::ostream& ParameterValue::write(std::ostream& out) const {
  switch (m_type) {
  case TYPE_STRING:
    return out << '"' << (m_value.m_pString ? m_value.m_pString : "") << '"';
  case TYPE_INT:
    return out << m_value.m_int;
  case TYPE_BOOL:
    return out << (m_value.m_bool ? "true" : "false");
  case TYPE_FLOAT:
    return out << m_value.m_float;
  // Covers TYPE_NONE and numbers outside the enum, such as 3.
  default:
    return out << "<none>";
  }
}

bool ROConfiguration::parameterDefined(const char* in_name) const {
  ParameterValue value;
  return getParameter(in_name, value);
}

bool ROConfiguration::getIntParameter(const char* in_name, int& out_value) const {
  ParameterValue value;
  // On failure out_value stays untouched, so a caller can preset a default. Types are not
  // converted: an int 1 cannot be read as a bool.
  if (!getParameter(in_name, value) || value.getType() != ParameterValue::TYPE_INT)
    return false;
  out_value = value.getInt();
  return true;
}

bool ROConfiguration::getBoolParameter(const char* in_name, bool& out_value) const {
  ParameterValue value;
  if (!getParameter(in_name, value) || value.getType() != ParameterValue::TYPE_BOOL)
    return false;
  out_value = value.getBool();
  return true;
}

bool ROConfiguration::getStringParameter(const char* in_name, std::string& out_value) const {
  ParameterValue value;
  if (!getParameter(in_name, value) || value.getType() != ParameterValue::TYPE_STRING)
    return false;
  // A string value may hold a null pointer, which std::string must not be assigned from.
  out_value = value.getString() ? value.getString() : "";
  return true;
}

bool ROConfiguration::getFloatParameter(const char* in_name, float& out_value) const {
  ParameterValue value;
  if (!getParameter(in_name, value) || value.getType() != ParameterValue::TYPE_FLOAT)
    return false;
  out_value = value.getFloat();
  return true;
}

ParameterHashMap::ParameterHashMap() = default;
// The base classes hold no data, so they are built afresh and only the map is copied.
ParameterHashMap::ParameterHashMap(const ParameterHashMap& in_other)
    : Object(), ROConfiguration(), Configuration(), OutputStreamable(), m_parameters(in_other.m_parameters) {}
ParameterHashMap& ParameterHashMap::operator=(const ParameterHashMap& in_other) {
  m_parameters = in_other.m_parameters;
  return *this;
}
ParameterHashMap::~ParameterHashMap() = default;

bool ParameterHashMap::getParameter(const char* in_name, ParameterValue& out_value) const {
  // The lookup builds a std::string key, which is not allowed from a null pointer.
  if (!in_name)
    return false;
  auto it = m_parameters.find(in_name);
  if (it == m_parameters.end())
    return false;
  out_value = it->second;
  return true;
}

bool ParameterHashMap::setParameter(const char* in_name, const ParameterValue& in_value) {
  if (!in_name)
    return false;
  // Adds the name or replaces its value, type included.
  m_parameters[in_name] = in_value;
  return true;
}

std::ostream& ParameterHashMap::write(std::ostream& out) const {
  // Sorted, so that the text does not depend on the hash order.
  std::map<std::string, const ParameterValue*> sorted;
  // The pointers refer into m_parameters, which spares copying the values and holds good as this
  // method does not change the map.
  for (const auto& entry : m_parameters)
    sorted.emplace(entry.first, &entry.second);
  out << '{';
  bool first = true;
  for (const auto& entry : sorted) {
    if (!first)
      out << ", ";
    first = false;
    out << entry.first << '=';
    entry.second->write(out);
  }
  return out << '}';
}

GlobalConfig::GlobalConfig() = default;
GlobalConfig::~GlobalConfig() = default;

TSHandle<GlobalConfig> GlobalConfig::getInstance() {
  // Built on the first call, and only once even when several threads arrive together.
  static TSHandle<GlobalConfig> instance(new GlobalConfig);
  return instance;
}

} // namespace Quorvel
