/*
 * Reports nested use of a state machine or of a scratch member by means of scoped flags. A guard
 * remembers the flag's earlier value, reports if it was already set, sets it, and puts the earlier
 * value back when it is destroyed. The flags are plain bools, so a machine must be used by one
 * thread at a time.
 */
#include "kestralon/infra/StateMachineNoT.h"

#include "kestralon/infra/Assertion.h"

namespace Quorvel {

StateMachineNoT::StateMachineNoT()
    : m_bProcessing(false), m_strStateName(getUndefStateName()), m_bStateNameInUse(false),
      m_strInitialStateName(getUndefStateName()) {}

StateMachineNoT::~StateMachineNoT() = default;

void StateMachineNoT::recursivityAssert(const Logger* in_logger) const {
  Assertion(!m_bProcessing, "! m_bProcessing", in_logger, __FILE__, __LINE__);
}

void StateMachineNoT::scratchMemberInUseAssert(const Logger* in_logger) const {
  Assertion(!m_bStateNameInUse, "! m_bStateNameInUse", in_logger, __FILE__, __LINE__);
}

void StateMachineNoT::scratchMemberInUseAssert(bool in_bInUse, const Logger* in_logger) const {
  Assertion(!in_bInUse, "! bScratchMemberInUse", in_logger, __FILE__, __LINE__);
}

RecursivityGuard::RecursivityGuard(StateMachineNoT& in_machine, const Logger* in_logger)
    : m_machine(in_machine), m_bWasSet(in_machine.m_bProcessing) {
  if (m_bWasSet)
    m_machine.recursivityAssert(in_logger);
  m_machine.m_bProcessing = true;
}

// Restores rather than clears: when a nested guard ends, the machine stays busy until the outer
// guard ends too.
RecursivityGuard::~RecursivityGuard() { m_machine.m_bProcessing = m_bWasSet; }

// The reference is declared before m_bWasSet and so is bound first, which lets the old value be
// read through it.
ScratchMemberGuard::ScratchMemberGuard(StateMachineNoT& in_machine, const Logger* in_logger)
    : m_bInUse(in_machine.m_bStateNameInUse), m_bWasSet(m_bInUse) {
  if (m_bWasSet)
    in_machine.scratchMemberInUseAssert(in_logger);
  m_bInUse = true;
}

ScratchMemberGuard::ScratchMemberGuard(StateMachineNoT& in_owner, bool& io_inUseFlag, const Logger* in_logger)
    : m_bInUse(io_inUseFlag), m_bWasSet(io_inUseFlag) {
  if (m_bWasSet)
    in_owner.scratchMemberInUseAssert(true, in_logger);
  m_bInUse = true;
}

ScratchMemberGuard::~ScratchMemberGuard() { m_bInUse = m_bWasSet; }

} // namespace Quorvel
