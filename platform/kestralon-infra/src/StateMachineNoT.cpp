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

RecursivityGuard::RecursivityGuard(StateMachineNoT& in_machine, const Logger* in_logger)
    : m_machine(in_machine), m_bWasSet(in_machine.m_bProcessing) {
  if (m_bWasSet)
    m_machine.recursivityAssert(in_logger);
  m_machine.m_bProcessing = true;
}

RecursivityGuard::~RecursivityGuard() { m_machine.m_bProcessing = m_bWasSet; }

ScratchMemberGuard::ScratchMemberGuard(StateMachineNoT& in_machine, const Logger* in_logger)
    : m_machine(in_machine), m_bWasSet(in_machine.m_bStateNameInUse) {
  if (m_bWasSet)
    m_machine.scratchMemberInUseAssert(in_logger);
  m_machine.m_bStateNameInUse = true;
}

ScratchMemberGuard::~ScratchMemberGuard() { m_machine.m_bStateNameInUse = m_bWasSet; }

} // namespace Quorvel
