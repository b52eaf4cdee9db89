/*
 * Defines the destructors of the root classes and lets streamable objects be printed with <<,
 * which calls the virtual write() and so yields the text of the dynamic type.
 */
#include "kestralon/infra/Object.h"

#include <utility>

namespace Quorvel {

Object::~Object() = default;
OutputStreamable::~OutputStreamable() = default;
Cloneable::~Cloneable() = default;
EventIf::~EventIf() = default;
CloneableEvent::~CloneableEvent() = default;

std::ostream& operator<<(std::ostream& out, const OutputStreamable& obj) { return obj.write(out); }

Exception::Exception(std::string text) : m_text(std::move(text)) {}
Exception::~Exception() = default;
std::ostream& Exception::write(std::ostream& out) const { return out << m_text; }

} // namespace Quorvel
