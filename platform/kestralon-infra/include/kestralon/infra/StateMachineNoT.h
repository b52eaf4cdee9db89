#pragma once

#include <string>

namespace Quorvel {

class Logger;

// The untemplated base of the state machines: the busy flag of processEvent,
// the scratch name reused for every lookup, and the initial state name.
class StateMachineNoT {
public:
  StateMachineNoT();
  virtual ~StateMachineNoT();

  // Stands for no state at all; every out state name starts with it.
  static const char* getUndefStateName() { return "StateMachineNoTUndefStateName"; }
  const std::string& getInitialStateName() const { return m_strInitialStateName; }

  bool isProcessing() const { return m_bProcessing; }
  bool isStateNameInUse() const { return m_bStateNameInUse; }

protected:
  void storeInitialStateName(const char* in_name) { m_strInitialStateName = in_name ? in_name : ""; }
  void recursivityAssert(const Logger* in_logger) const;
  void scratchMemberInUseAssert(const Logger* in_logger) const;
  // The same report for a scratch member that the owner flags itself.
  void scratchMemberInUseAssert(bool in_bInUse, const Logger* in_logger) const;

  bool m_bProcessing;
  std::string m_strStateName;
  bool m_bStateNameInUse;
  std::string m_strInitialStateName;

  friend class RecursivityGuard;
  friend class ScratchMemberGuard;
};

// Marks the machine busy for its lifetime; a nested use is reported and the
// work goes on.
class RecursivityGuard {
public:
  RecursivityGuard(StateMachineNoT& in_machine, const Logger* in_logger);
  ~RecursivityGuard();
  RecursivityGuard(const RecursivityGuard&) = delete;
  RecursivityGuard& operator=(const RecursivityGuard&) = delete;

private:
  StateMachineNoT& m_machine;
  bool m_bWasSet;
};

// Marks a scratch member in use for its lifetime; nested use is reported and
// the work goes on. Without a flag it guards the machine's scratch name; an
// owner with a scratch member of its own passes that member's flag.
class ScratchMemberGuard {
public:
  ScratchMemberGuard(StateMachineNoT& in_machine, const Logger* in_logger);
  ScratchMemberGuard(StateMachineNoT& in_owner, bool& io_inUseFlag, const Logger* in_logger);
  ~ScratchMemberGuard();
  ScratchMemberGuard(const ScratchMemberGuard&) = delete;
  ScratchMemberGuard& operator=(const ScratchMemberGuard&) = delete;

private:
  bool& m_bInUse;
  bool m_bWasSet;
};

} // namespace Quorvel
