#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "kestralon/infra/Object.h"

class ACE_Activation_Queue;

namespace Quorvel {

class Logger;

class IDGenerator {
public:
  virtual ~IDGenerator() {}
  virtual uint32_t getID() = 0;
  virtual void takeBack(uint32_t in_id) = 0;
};

// Identifiers from a counter and a stack of returned ones; a returned
// identifier is handed out again first (last in, first out). Safe from several
// threads.
class StackIDGenerator : public IDGenerator {
public:
  // in_bFirstIdIsZero: whether the counter starts at 0 or at 1 (0 then never
  // names an object).
  explicit StackIDGenerator(bool in_bFirstIdIsZero);
  StackIDGenerator(const StackIDGenerator& in_other);
  StackIDGenerator& operator=(const StackIDGenerator& in_other);
  ~StackIDGenerator() override;

  uint32_t getID() override;
  void takeBack(uint32_t in_id) override;

  // Identifiers handed out and not given back.
  std::size_t getOutstandingCount() const;

private:
  mutable std::mutex m_mutex;
  uint32_t m_next;
  std::vector<uint32_t> m_returned;
  std::size_t m_outstanding;
};

// Base of every proxy: takes one identifier from the generator and keeps the
// generator, the identifier and the queue. It gives nothing back itself.
class TaskObjectProxyNoT {
public:
  TaskObjectProxyNoT(IDGenerator& io_generator, ACE_Activation_Queue& io_queue);
  virtual ~TaskObjectProxyNoT();
  TaskObjectProxyNoT(const TaskObjectProxyNoT&) = delete;
  TaskObjectProxyNoT& operator=(const TaskObjectProxyNoT&) = delete;

  IDGenerator& getIDGenerator() const { return *m_pGenerator; }
  uint32_t getObjectId() const { return m_objectId; }
  ACE_Activation_Queue& getActivationQueue() const { return *m_pQueue; }

private:
  IDGenerator* m_pGenerator;
  uint32_t m_objectId;
  ACE_Activation_Queue* m_pQueue;
};

class TaskObjectPoolNoT {
public:
  // The logger of the object pools.
  static const Logger& getLogger();
};

} // namespace Quorvel
