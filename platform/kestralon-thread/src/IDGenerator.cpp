/*
 * Hands out numeric identifiers and takes them back, reusing returned ones before the counter
 * moves on, with a mutex around each access to the shared state. A task object proxy draws its
 * identifier in its constructor and keeps plain pointers to the generator and the activation
 * queue, neither of which it owns.
 */
#include "kestralon/thread/IDGenerator.h"

#include "kestralon/infra/Assertion.h"
#include "kestralon/infra/Logger.h"

namespace Quorvel {

StackIDGenerator::StackIDGenerator(bool in_bFirstIdIsZero) : m_next(in_bFirstIdIsZero ? 0 : 1), m_outstanding(0) {}

StackIDGenerator::StackIDGenerator(const StackIDGenerator& in_other) : IDGenerator() {
  // Only the source is locked, since no other thread can know the object under construction.
  std::lock_guard<std::mutex> lock(in_other.m_mutex);
  m_next = in_other.m_next;
  m_returned = in_other.m_returned;
  m_outstanding = in_other.m_outstanding;
}

StackIDGenerator& StackIDGenerator::operator=(const StackIDGenerator& in_other) {
  if (this == &in_other)
    return *this;
  // Takes both mutexes without risk of deadlock when two threads assign a = b and b = a at once.
  // The self check above is needed, as one mutex must not be locked twice.
  std::scoped_lock lock(m_mutex, in_other.m_mutex);
  m_next = in_other.m_next;
  m_returned = in_other.m_returned;
  m_outstanding = in_other.m_outstanding;
  return *this;
}

StackIDGenerator::~StackIDGenerator() = default;

uint32_t StackIDGenerator::getID() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_outstanding;
  if (!m_returned.empty()) {
    // The identifier returned last goes out first: after 1, 2, 3 are handed out and 1, then 2 come
    // back, the next calls give 2, 1 and 4.
    const uint32_t id = m_returned.back();
    m_returned.pop_back();
    return id;
  }
  return m_next++;
}

void StackIDGenerator::takeBack(uint32_t in_id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Assertion(m_outstanding > 0, "identifier given back that was never handed out", nullptr, __FILE__, __LINE__);
  if (m_outstanding > 0)
    --m_outstanding;
  m_returned.push_back(in_id);
}

std::size_t StackIDGenerator::getOutstandingCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_outstanding;
}

TaskObjectProxyNoT::TaskObjectProxyNoT(IDGenerator& io_generator, ACE_Activation_Queue& io_queue)
    : m_pGenerator(&io_generator), m_objectId(io_generator.getID()), m_pQueue(&io_queue) {}

TaskObjectProxyNoT::~TaskObjectProxyNoT() = default;

const Logger& TaskObjectPoolNoT::getLogger() {
  static AceCleanupLogger* logger = new AceCleanupLogger("kestralon.thread.TaskObjectPool");
  return *logger;
}

} // namespace Quorvel
