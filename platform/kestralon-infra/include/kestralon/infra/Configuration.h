/*
 * Keeps named, typed parameters and hands them out by name. A typed setter wraps its argument in a
 * tagged value and passes it to the one virtual setParameter(); a typed getter goes the other way
 * through getParameter() and checks the tag. The hash map supplies the storage and keeps its own
 * deep copies, and one shared map serves as the process's configuration. The map takes no lock, so
 * writing has to end before other threads read.
 */
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include <quorvel/CountedObjPtr.h>

#include "kestralon/infra/Object.h"

namespace Quorvel {

// One typed parameter. Copies are deep: a text value owns its characters.
class ParameterValue {
public:
  // The tag tells which union member is live; TYPE_STRING is the one type that owns heap memory.
  enum Type { TYPE_NONE = 0, TYPE_STRING = 1, TYPE_INT = 2, TYPE_BOOL = 4, TYPE_FLOAT = 5 };

  ParameterValue() : m_type(TYPE_NONE) { m_value.m_pString = nullptr; }
  // Sets the tag alone. The null pointer lets a TYPE_STRING value without text be copied or
  // destroyed.
  explicit ParameterValue(int in_type) : m_type(in_type) { m_value.m_pString = nullptr; }
  ParameterValue(const ParameterValue& in_other);
  ParameterValue& operator=(const ParameterValue& in_other);
  ~ParameterValue();

  static ParameterValue ofString(const char* in_text);
  static ParameterValue ofInt(int32_t in_value);
  static ParameterValue ofBool(bool in_value);
  static ParameterValue ofFloat(float in_value);

  // Copies the characters of the text (the second argument is unused).
  void initUnionFromString(const char* in_text, const char* in_unused);
  // Frees the text and nulls the pointer but keeps the tag; does nothing for the other types.
  void deallocateString();

  int getType() const { return m_type; }
  // Null for another type and also for a string made from null. The pointer is valid only while
  // this value keeps its text.
  const char* getString() const { return m_type == TYPE_STRING ? m_value.m_pString : nullptr; }
  // The number getters do not check the tag, so callers compare getType() first.
  int32_t getInt() const { return m_value.m_int; }
  bool getBool() const { return m_value.m_bool; }
  float getFloat() const { return m_value.m_float; }
  // The number setters leave the tag alone, so the value must already have been made with the
  // matching type.
  void setInt(int32_t v) { m_value.m_int = v; }
  void setBool(bool v) { m_value.m_bool = v; }
  void setFloat(float v) { m_value.m_float = v; }

  std::ostream& write(std::ostream& out) const;

private:
  void copyFrom(const ParameterValue& in_other);

  int m_type;
  union {
    char* m_pString;
    int32_t m_int;
    bool m_bool;
    float m_float;
  } m_value;
};

// Read-only named parameters. The typed getters answer false when the
// parameter is missing or of another type.
class ROConfiguration : public virtual Object {
public:
  ~ROConfiguration() override {}
  // The one lookup an implementation must supply. The other getters build on it and take false to
  // mean that the parameter is missing.
  virtual bool getParameter(const char* in_name, ParameterValue& out_value) const = 0;
  virtual bool parameterDefined(const char* in_name) const;
  virtual bool getIntParameter(const char* in_name, int& out_value) const;
  virtual bool getBoolParameter(const char* in_name, bool& out_value) const;
  virtual bool getStringParameter(const char* in_name, std::string& out_value) const;
  virtual bool getFloatParameter(const char* in_name, float& out_value) const;
};

class Configuration : public virtual ROConfiguration {
public:
  ~Configuration() override {}
  virtual bool setParameter(const char* in_name, const ParameterValue& in_value) = 0;

  // The type is stored with the value: after setIntParameter("x", 5) on the hash map,
  // getBoolParameter("x", b) answers false.
  virtual bool setIntParameter(const char* in_name, int in_value) {
    ParameterValue value(ParameterValue::TYPE_INT);
    value.setInt(in_value);
    return setParameter(in_name, value);
  }
  virtual bool setBoolParameter(const char* in_name, bool in_value) {
    ParameterValue value(ParameterValue::TYPE_BOOL);
    value.setBool(in_value);
    return setParameter(in_name, value);
  }
  // A null text is kept as a string value without characters, which getStringParameter() reads
  // back as an empty string.
  virtual bool setStringParameter(const char* in_name, const char* in_value) {
    ParameterValue value(ParameterValue::TYPE_STRING);
    value.initUnionFromString(in_value, nullptr);
    return setParameter(in_name, value);
  }
  virtual bool setFloatParameter(const char* in_name, float in_value) {
    ParameterValue value(ParameterValue::TYPE_FLOAT);
    value.setFloat(in_value);
    return setParameter(in_name, value);
  }
};

// Parameters in a hash map. Filled by one thread before it is shared; readers
// on other threads only read.
class ParameterHashMap : public virtual Configuration, public virtual OutputStreamable {
public:
  ParameterHashMap();
  ParameterHashMap(const ParameterHashMap& in_other);
  ParameterHashMap& operator=(const ParameterHashMap& in_other);
  ~ParameterHashMap() override;

  bool getParameter(const char* in_name, ParameterValue& out_value) const override;
  bool setParameter(const char* in_name, const ParameterValue& in_value) override;
  std::ostream& write(std::ostream& out) const override;

  void clear() { m_parameters.clear(); }
  std::size_t size() const { return m_parameters.size(); }

private:
  std::unordered_map<std::string, ParameterValue> m_parameters;
};

// The process's global configuration.
class GlobalConfig : public ParameterHashMap {
public:
  static TSHandle<GlobalConfig> getInstance();
  ~GlobalConfig() override;

private:
  GlobalConfig();
};

} // namespace Quorvel
