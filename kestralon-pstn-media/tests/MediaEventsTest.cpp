// The media events as the states recognise them: family by dynamic cast, then
// type, direction and allocation tag.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <quorvel/NullEvent.h>

#include "kestralon/infra/BasicEvent.h"
#include "kestralon/infra/StaticMemAllocator.h"
#include "kestralon/media/MediaEvents.h"

using namespace Quorvel;

namespace {

// Checks how events are recognised at run time, on the original and on its clone. Small probes
// turn a failed dynamic cast into -1, so one table can state which families an event belongs to
// and which it must stay out of. That table drives a single test, which also watches the
// live-block count of the event's allocation tag. The other tests cover what the table leaves out:
// tone values, ownership of peer data and printed text.
std::string written(const OutputStreamable& in_obj) {
  std::ostringstream os;
  os << in_obj;
  return os.str();
}

// -1 stands for "not of this family" or "no direction".
int mediaType(const CloneableEvent& e) {
  auto* p = dynamic_cast<const MediaEvent*>(&e);
  return p ? p->getType() : -1;
}
int basicType(const CloneableEvent& e) {
  auto* p = dynamic_cast<const BasicEvent::Evt*>(&e);
  return p ? p->getType() : -1;
}
// The table test compares this with the same expected value as basicType, so an event with a media
// type must still answer -1 here.
int withType(const CloneableEvent& e) {
  auto* p = dynamic_cast<const EventWithType*>(&e);
  return p ? p->getType() : -1;
}
int direction(const CloneableEvent& e) {
  auto* p = dynamic_cast<const EventWithMediaDirection*>(&e);
  return p ? static_cast<int>(p->getDirection()) : -1;
}

struct Case {
  const char* name;
  // Builds the event inside the test body, after the first live count is read; an event made along
  // with the table would already be in that count.
  std::function<CloneableEvent*()> make;
  int mediaType;
  int basicType;
  int direction;
  const char* tag; // null: the ordinary heap
};

class Recognition : public ::testing::TestWithParam<Case> {};

TEST_P(Recognition, FamilyTypeDirectionAndTagHoldForTheEventAndItsClone) {
  const Case& c = GetParam();
  // An event on the ordinary heap adds nothing under any tag.
  const long perBlock = c.tag ? 1 : 0;
  // Untagged cases borrow this tag and, with perBlock 0, expect its count to stay where it was.
  const std::string tag = c.tag ? c.tag : "MediaNotificationEvent";
  const long tagBefore = StaticMemAllocator::getLiveCount(tag);
  std::unique_ptr<CloneableEvent> event(c.make());
  EXPECT_EQ(tagBefore + perBlock, StaticMemAllocator::getLiveCount(tag));
  std::unique_ptr<CloneableEvent> copy(dynamic_cast<CloneableEvent*>(event->clone()));
  ASSERT_TRUE(copy);
  for (const CloneableEvent* e : {event.get(), copy.get()}) {
    EXPECT_EQ(c.mediaType, mediaType(*e));
    EXPECT_EQ(c.basicType, basicType(*e));
    EXPECT_EQ(c.basicType, withType(*e));
    EXPECT_EQ(c.direction, direction(*e));
    // MediaNotificationEvent and ToneDetectedEvent share type 18, so it takes the exact class to
    // show a clone that lost its derived part.
    EXPECT_EQ(typeid(*event), typeid(*e));
    EXPECT_FALSE(written(*e).empty());
  }
  EXPECT_EQ(tagBefore + 2 * perBlock, StaticMemAllocator::getLiveCount(tag));
  event.reset();
  copy.reset();
  EXPECT_EQ(tagBefore, StaticMemAllocator::getLiveCount(tag));
}

const CTBusPeerData kPeer(17);

// The numbers are media type, basic type and direction: 18, -1, 0 is a media event of type 18 that
// is no basic event and has direction RX. InMemoryStop has a direction without being a MediaEvent,
// hence -1, -1, 1.
INSTANTIATE_TEST_SUITE_P(
    MediaEvents, Recognition,
    ::testing::Values(
        Case{"MediaEventImpl", [] { return new MediaEventImpl(MediaEvent::STOP); }, 5, -1, 3, nullptr},
        Case{"MediaEventWithDirImpl", [] { return new MediaEventWithDirImpl(13, MediaEndpoint::TX_DIRECTION); }, 13,
             -1, 1, nullptr},
        Case{"MediaCallDataEventImpl",
             [] { return new MediaCallDataEventImpl(MediaEndpoint::RXTX_DIRECTION, MediaCallData()); }, 4, -1, 2,
             nullptr},
        Case{"MediaNotificationEvent", [] { return new MediaNotificationEvent(MediaEndpoint::TX_DIRECTION, 7); }, 18,
             -1, 1, "MediaNotificationEvent"},
        Case{"ToneDetectedEvent", [] { return new ToneDetectedEvent(MediaEndpoint::RX_DIRECTION, 3, 4); }, 18, -1, 0,
             "ToneDetectedEvent"},
        Case{"SendPeerDataEvent", [] { return new SendPeerDataEvent(MediaEndpoint::RX_DIRECTION, kPeer); }, 9, -1, 0,
             nullptr},
        Case{"InMemoryStop",
             [] { return new InMemoryStopStreamingEvent(MediaEndpoint::TX_DIRECTION, nullptr); }, -1, -1, 1, nullptr},
        Case{"BasicGoOutOfService", [] { return new BasicEvent::Evt(2); }, -1, 2, -1, nullptr},
        Case{"BasicOutOfServiceNow", [] { return new BasicEvent::Evt(3); }, -1, 3, -1, nullptr},
        Case{"NullEvent", [] { return new NullEvent(); }, -1, -1, -1, nullptr}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(MediaEvents, ToneDetectedEventIsANotificationWithCodeTwoAndKeepsItsTones) {
  std::unique_ptr<CloneableEvent> event(new ToneDetectedEvent(MediaEndpoint::RX_DIRECTION, -5, 1234567));
  auto* notification = dynamic_cast<const MediaNotificationEvent*>(event.get());
  ASSERT_TRUE(notification);
  EXPECT_EQ(2, notification->getNotificationCode());
  // Cloned through the base pointer, so the copy is a ToneDetectedEvent only if clone() keeps the
  // derived class.
  std::unique_ptr<Cloneable> copy(notification->clone());
  auto* tone = dynamic_cast<const ToneDetectedEvent*>(copy.get());
  ASSERT_TRUE(tone);
  EXPECT_EQ(-5, tone->getFirstTone());
  EXPECT_EQ(1234567, tone->getSecondTone());
  EXPECT_EQ(2, tone->getNotificationCode());
}

TEST(MediaEvents, SendPeerDataEventCopiesOwnTheirPeerData) {
  const long before = StaticMemAllocator::getLiveCount("CTBusPeerData");
  auto* first = new SendPeerDataEvent(MediaEndpoint::TX_DIRECTION, CTBusPeerData(42));
  // The temporary is gone by now; the one extra block is the event's own.
  EXPECT_EQ(before + 1, StaticMemAllocator::getLiveCount("CTBusPeerData"));
  std::unique_ptr<Cloneable> copy(first->clone());
  // The original goes first, so peer data that the copy pointed to without owning would be gone
  // when it is read below.
  delete first;
  auto* event = dynamic_cast<SendPeerDataEvent*>(copy.get());
  ASSERT_TRUE(event);
  auto* peer = dynamic_cast<CTBusPeerData*>(event->m_pPeerData.get());
  ASSERT_TRUE(peer);
  EXPECT_EQ(42u, peer->getRxTimeslot());
  copy.reset();
  EXPECT_EQ(before, StaticMemAllocator::getLiveCount("CTBusPeerData"));
}

TEST(MediaEvents, TextsOfTheEngineEvents) {
  EXPECT_EQ("NULL_EVENT", written(NullEvent()));
  EXPECT_EQ(std::string(BasicEvent::getTypeString(2)), written(BasicEvent::Evt(2)));
  // Without distinct texts the check above could pass on one placeholder for both types.
  EXPECT_STRNE(BasicEvent::getTypeString(2), BasicEvent::getTypeString(3));
}

} // namespace
