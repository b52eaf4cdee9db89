#pragma once

// Events told apart by a type number, and the infrastructure's basic events
// (the commands that take an object out of service).

#include "kestralon/infra/Object.h"

namespace Quorvel {

class EventWithType : public virtual CloneableEvent {
public:
  ~EventWithType() override {}
  virtual int getType() const = 0;
};

class EventWithTypeImpl : public virtual EventWithType {
public:
  explicit EventWithTypeImpl(int in_type) : m_type(in_type) {}
  EventWithTypeImpl(const EventWithTypeImpl&) = default;
  ~EventWithTypeImpl() override {}
  int getType() const override { return m_type; }

private:
  int m_type;
};

class BasicEvent {
public:
  enum Type {
    // Go out of service, stopping whatever streams first.
    GO_OUT_OF_SERVICE = 2,
    // Go out of service at once.
    OUT_OF_SERVICE_NOW = 3
  };

  // The name of a basic event type; unknown numbers have a name too.
  static const char* getTypeString(int in_type);

  class Evt : public virtual EventWithType, public EventWithTypeImpl {
  public:
    explicit Evt(int in_type) : EventWithTypeImpl(in_type) {}
    Evt(const Evt&) = default;
    ~Evt() override {}
    int getType() const override { return EventWithTypeImpl::getType(); }
    Cloneable* clone() const override { return new Evt(*this); }
    std::ostream& write(std::ostream& out) const override;
  };
};

} // namespace Quorvel
