#pragma once

#include "kestralon/infra/Object.h"

namespace Quorvel {

// The event that carries nothing: it starts a machine's entry into its
// initial state.
class NullEvent : public virtual CloneableEvent {
public:
  NullEvent() {}
  NullEvent(const NullEvent&) = default;
  ~NullEvent() override {}
  Cloneable* clone() const override { return new NullEvent(*this); }
  std::ostream& write(std::ostream& out) const override { return out << "NULL_EVENT"; }
};

} // namespace Quorvel
