#pragma once

#include <ostream>
#include <string>

namespace Quorvel {

// Root of every object that counted pointers and handles hold.
class Object {
public:
  virtual ~Object();
};

class OutputStreamable : public virtual Object {
public:
  ~OutputStreamable() override;
  virtual std::ostream& write(std::ostream& out) const = 0;
};

std::ostream& operator<<(std::ostream& out, const OutputStreamable& obj);

class Cloneable : public virtual Object {
public:
  ~Cloneable() override;
  // A new copy, owned by the caller.
  virtual Cloneable* clone() const = 0;
};

// The platform's exception: it carries a text and writes it.
class Exception : public virtual OutputStreamable {
public:
  explicit Exception(std::string text);
  Exception(const Exception&) = default;
  ~Exception() override;
  std::ostream& write(std::ostream& out) const override;
  const std::string& getText() const { return m_text; }

private:
  std::string m_text;
};

// Event interfaces shared by every library that builds or processes events.
class EventIf : public virtual OutputStreamable {
public:
  ~EventIf() override;
};

class CloneableEvent : public virtual EventIf, public virtual Cloneable {
public:
  ~CloneableEvent() override;
};

template <class Event>
class EventProcessor : public virtual Object {
public:
  virtual bool processEvent(const Event& in_event) = 0;
};

} // namespace Quorvel
