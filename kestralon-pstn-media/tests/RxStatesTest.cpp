// The receive half of an endpoint, state by state: an endpoint made by the
// running engine, its events handed to the endpoint machine on the engine
// thread, recording stops and detected tones reported later from the fakes'
// own threads through the engine's callback proxies.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "EndpointMachineFixture.h"
#include "PSTNMediaEptSMRxStates.h"

using namespace Quorvel;
using namespace EngineTest;

namespace {

constexpr MediaEndpoint::Direction RX = MediaEndpoint::RX_DIRECTION;
const char* const RELAY_PARAMETER = "kestralon.media.PSTNEngine.doPostConnectToneRelay";
const char* const RELAY_LOGGER = "kestralon.rtp.RFC2833CustomToneRelay";
const char* const QUEUED = " unprocessed, enqueueing.";

enum class Ev { START, STOP, MEDIA_13, START_STREAMING, STOP_STREAMING, STOP_OK, STOP_FAILED, TONE, GO_OOS, OOS_NOW };

const char* evName(Ev in_ev) {
  switch (in_ev) {
  case Ev::START: return "start";
  case Ev::STOP: return "stop";
  case Ev::MEDIA_13: return "media13";
  case Ev::START_STREAMING: return "startStreaming";
  case Ev::STOP_STREAMING: return "stopStreaming";
  case Ev::STOP_OK: return "stopCompletedOk";
  case Ev::STOP_FAILED: return "stopCompletedFailed";
  case Ev::TONE: return "tone";
  case Ev::GO_OOS: return "goOutOfService";
  case Ev::OOS_NOW: return "outOfServiceNow";
  }
  return "?";
}

class RxStatesTest : public EndpointMachineFixture {
protected:
  std::string rxState() { return stateOf(RX); }

  bool configure() {
    MediaEndpointConfig config;
    return feed(EptConfigMediaEvent(RX, &config));
  }
  bool start() { return feed(MediaCallDataEventImpl(RX, MediaCallData())); }
  bool stop() { return feed(MediaEventWithDirImpl(MediaEvent::STOP, RX)); }
  bool startStreaming(const AudioPtr& in_pAudio) {
    return feed(InMemoryStartStreamingEvent(RX, in_pAudio, newStatus()));
  }
  bool startStreaming() { return startStreaming(m_pAudio); }
  bool stopStreaming() { return feed(InMemoryStopStreamingEvent(RX, newStatus())); }
  bool tone() { return feed(ToneDetectedEvent(RX, 5, 9)); }

  bool send(Ev in_ev) {
    switch (in_ev) {
    case Ev::START: return start();
    case Ev::STOP: return stop();
    case Ev::MEDIA_13: return feed(MediaEventWithDirImpl(13, RX));
    case Ev::START_STREAMING: return startStreaming();
    case Ev::STOP_STREAMING: return stopStreaming();
    case Ev::STOP_OK: return completeStop(true);
    case Ev::STOP_FAILED: return completeStop(false);
    case Ev::TONE: return tone();
    case Ev::GO_OOS: return basic(BasicEvent::GO_OUT_OF_SERVICE);
    case Ev::OOS_NOW: return basic(BasicEvent::OUT_OF_SERVICE_NOW);
    }
    return false;
  }

  // Drives a new endpoint into a receive state; what was heard and logged on
  // the way is forgotten.
  void reach(const std::string& in_state) {
    ASSERT_TRUE(configure());
    if (in_state != "STOPPED") {
      ASSERT_TRUE(start());
      if (in_state != "EPT_STARTED") {
        ASSERT_TRUE(startStreaming());
        if (in_state == "STREAMING_STOPPING" || in_state == "STREAMING_STOPPED") {
          ASSERT_TRUE(stopStreaming());
        }
        if (in_state == "STREAMING_STOPPED") {
          ASSERT_TRUE(completeStop(true));
        }
        if (in_state == "STREAMING_STOPPING_OOS") {
          ASSERT_TRUE(basic(BasicEvent::GO_OUT_OF_SERVICE));
        }
      }
    }
    ASSERT_EQ(in_state, rxState());
    heard();
    m_log.clear();
  }

  std::vector<std::string> newCalls(std::size_t& io_seen) {
    const std::vector<std::string> calls = m_memory->calls();
    std::vector<std::string> fresh(calls.begin() + static_cast<long>(io_seen), calls.end());
    io_seen = calls.size();
    return fresh;
  }

  std::size_t relayLines(const std::string& in_message, int in_level = -1) {
    return logged(in_message, in_level, RELAY_LOGGER);
  }
};

// ---------------------------------------------------------------------------
// Every receive state against every request, completion, tone and
// out-of-service event it can meet.

struct Row {
  const char* state;
  Ev event;
  std::vector<std::string> answers;
  const char* next;
  bool queued;
  // What the in-memory device was asked, in order.
  std::vector<std::string> deviceCalls;
};

void PrintTo(const Row& in_row, std::ostream* out) { *out << in_row.state << " + " << evName(in_row.event); }

const std::string START_OK = "startCompleted 0 0";
const std::string START_FAIL = "startCompleted 0 1";
const std::string STOP_OK = "stopCompleted 0 0";
const std::string TONE_HEARD = "notifyEvent 0 2 5 9";

const Row kRows[] = {
    {"STOPPED", Ev::START, {START_OK}, "EPT_STARTED", false, {}},
    {"STOPPED", Ev::STOP, {STOP_OK}, "STOPPED", false, {}},
    {"STOPPED", Ev::MEDIA_13, {}, "STOPPED", false, {}},
    {"STOPPED", Ev::START_STREAMING, {}, "STOPPED", true, {}},
    {"STOPPED", Ev::STOP_STREAMING, {}, "STOPPED", true, {}},
    {"STOPPED", Ev::TONE, {TONE_HEARD}, "STOPPED", false, {}},
    {"STOPPED", Ev::GO_OOS, {}, "OUT_OF_SERVICE", false, {}},
    {"STOPPED", Ev::OOS_NOW, {}, "OUT_OF_SERVICE", false, {}},

    {"EPT_STARTED", Ev::STOP, {STOP_OK}, "STOPPED", false, {}},
    {"EPT_STARTED", Ev::START, {}, "EPT_STARTED", true, {}},
    {"EPT_STARTED", Ev::MEDIA_13, {}, "EPT_STARTED", true, {}},
    {"EPT_STARTED", Ev::START_STREAMING, {"opSuccess"}, "STREAMING", false, {"startRecord"}},
    // Nothing streams: the stop is done at once.
    {"EPT_STARTED", Ev::STOP_STREAMING, {"opSuccess"}, "EPT_STARTED", false, {}},
    {"EPT_STARTED", Ev::TONE, {TONE_HEARD}, "EPT_STARTED", false, {}},
    {"EPT_STARTED", Ev::GO_OOS, {}, "OUT_OF_SERVICE", false, {}},
    {"EPT_STARTED", Ev::OOS_NOW, {}, "OUT_OF_SERVICE", false, {}},

    {"STREAMING", Ev::STOP_STREAMING, {}, "STREAMING_STOPPING", false, {"stopRecord"}},
    {"STREAMING", Ev::GO_OOS, {}, "STREAMING_STOPPING_OOS", false, {"stopRecord"}},
    {"STREAMING", Ev::OOS_NOW, {}, "OUT_OF_SERVICE", false, {"stopRecord"}},
    {"STREAMING", Ev::START, {}, "STREAMING", true, {}},
    {"STREAMING", Ev::STOP, {}, "STREAMING", true, {}},
    {"STREAMING", Ev::START_STREAMING, {}, "STREAMING", true, {}},
    {"STREAMING", Ev::TONE, {TONE_HEARD}, "STREAMING", false, {}},

    {"STREAMING_STOPPING", Ev::STOP_OK, {"opSuccess"}, "STREAMING_STOPPED", false, {}},
    {"STREAMING_STOPPING", Ev::STOP_FAILED, {"opFailure"}, "STREAMING", false, {}},
    {"STREAMING_STOPPING", Ev::START, {}, "STREAMING_STOPPING", true, {}},
    {"STREAMING_STOPPING", Ev::STOP, {}, "STREAMING_STOPPING", true, {}},
    {"STREAMING_STOPPING", Ev::START_STREAMING, {}, "STREAMING_STOPPING", true, {}},
    {"STREAMING_STOPPING", Ev::STOP_STREAMING, {}, "STREAMING_STOPPING", true, {}},
    {"STREAMING_STOPPING", Ev::GO_OOS, {}, "STREAMING_STOPPING", true, {}},
    // The stop it waited for is refused to the peer as the half ends.
    {"STREAMING_STOPPING", Ev::OOS_NOW, {"opFailure"}, "OUT_OF_SERVICE", false, {}},
    {"STREAMING_STOPPING", Ev::TONE, {TONE_HEARD}, "STREAMING_STOPPING", false, {}},

    {"STREAMING_STOPPING_OOS", Ev::STOP_OK, {}, "OUT_OF_SERVICE", false, {}},
    {"STREAMING_STOPPING_OOS", Ev::STOP_FAILED, {}, "OUT_OF_SERVICE", false, {}},
    {"STREAMING_STOPPING_OOS", Ev::START, {}, "STREAMING_STOPPING_OOS", true, {}},
    {"STREAMING_STOPPING_OOS", Ev::STOP_STREAMING, {}, "STREAMING_STOPPING_OOS", true, {}},
    {"STREAMING_STOPPING_OOS", Ev::GO_OOS, {}, "STREAMING_STOPPING_OOS", true, {}},
    {"STREAMING_STOPPING_OOS", Ev::OOS_NOW, {}, "OUT_OF_SERVICE", false, {}},
    {"STREAMING_STOPPING_OOS", Ev::TONE, {TONE_HEARD}, "STREAMING_STOPPING_OOS", false, {}},

    {"STREAMING_STOPPED", Ev::STOP, {STOP_OK}, "STOPPED", false, {}},
    {"STREAMING_STOPPED", Ev::START, {}, "STREAMING_STOPPED", true, {}},
    {"STREAMING_STOPPED", Ev::MEDIA_13, {}, "STREAMING_STOPPED", true, {}},
    {"STREAMING_STOPPED", Ev::START_STREAMING, {"opSuccess"}, "STREAMING", false, {"startRecord"}},
    {"STREAMING_STOPPED", Ev::STOP_STREAMING, {"opFailure"}, "STREAMING_STOPPED", false, {}},
    {"STREAMING_STOPPED", Ev::TONE, {TONE_HEARD}, "STREAMING_STOPPED", false, {}},
    {"STREAMING_STOPPED", Ev::GO_OOS, {}, "OUT_OF_SERVICE", false, {}},
    {"STREAMING_STOPPED", Ev::OOS_NOW, {}, "OUT_OF_SERVICE", false, {}},
};

class RxStateTable : public RxStatesTest, public ::testing::WithParamInterface<Row> {};

TEST_P(RxStateTable, AnswersAndMovesAsItsRowSays) {
  const Row& row = GetParam();
  reach(row.state);
  std::size_t seen = m_memory->calls().size();

  EXPECT_TRUE(send(row.event));
  EXPECT_EQ(row.answers, heard());
  EXPECT_EQ(row.next, rxState());
  EXPECT_EQ(row.queued ? 1u : 0u, logged(QUEUED, LogLevel::Debug));
  EXPECT_EQ(row.deviceCalls, newCalls(seen));
  EXPECT_EQ(0u, logged("state->processEvent failed"));
  EXPECT_TRUE(Assertion::getReports().empty());
}

INSTANTIATE_TEST_SUITE_P(EveryState, RxStateTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& in_info) {
                           return std::string(in_info.param.state) + "_" + evName(in_info.param.event);
                         });

// ---------------------------------------------------------------------------
// Recording

TEST_F(RxStatesTest, RecordsThePeersAudioUntilTheStopHasCompleted) {
  reach("EPT_STARTED");
  EXPECT_TRUE(startStreaming());
  EXPECT_TRUE(m_memory->pumpAudio(FakeInMemoryDevice::RECORD, 160));
  EXPECT_EQ(1, m_pPeerAudio->m_buffers.load());
  EXPECT_EQ(1, m_memory->heldCount());

  EXPECT_TRUE(stopStreaming());
  EXPECT_TRUE(heard() == std::vector<std::string>{"opSuccess"}); // the start's answer only
  EXPECT_EQ(1u, m_memory->pendingStops());
  EXPECT_TRUE(completeStop(true));
  EXPECT_EQ(std::vector<std::string>{"opSuccess"}, heard());
  EXPECT_EQ("STREAMING_STOPPED", rxState());
  EXPECT_FALSE(m_memory->isStreaming(FakeInMemoryDevice::RECORD));
  EXPECT_EQ(0, m_memory->heldCount());

  // A new stream records again, on a device acquired anew.
  EXPECT_TRUE(startStreaming());
  EXPECT_EQ(std::vector<std::string>{"opSuccess"}, heard());
  EXPECT_EQ("STREAMING", rxState());
  EXPECT_EQ(1, m_memory->heldCount());
}

TEST_F(RxStatesTest, AStopQueuedWhileStreamingIsAnsweredOnceTheStreamHasStopped) {
  reach("STREAMING");
  EXPECT_TRUE(stop());
  EXPECT_TRUE(stopStreaming());
  EXPECT_TRUE(heard().empty());
  EXPECT_TRUE(completeStop(true));
  EXPECT_EQ((std::vector<std::string>{STOP_OK, "opSuccess"}), heard());
  EXPECT_EQ("STOPPED", rxState());
}

TEST_F(RxStatesTest, GoingOutOfServiceWhileAStopIsOwedWaitsForItsCompletion) {
  reach("STREAMING_STOPPING");
  EXPECT_TRUE(basic(BasicEvent::GO_OUT_OF_SERVICE));
  EXPECT_EQ("STREAMING_STOPPING", rxState());
  EXPECT_TRUE(completeStop(true));
  EXPECT_EQ(std::vector<std::string>{"opSuccess"}, heard());
  EXPECT_EQ("OUT_OF_SERVICE", rxState());
}

TEST_F(RxStatesTest, RequestsStillQueuedAtTheEndAreAnsweredByOutOfService) {
  reach("STREAMING");
  EXPECT_TRUE(start());
  EXPECT_TRUE(stop());
  EXPECT_TRUE(startStreaming());
  EXPECT_TRUE(heard().empty());
  EXPECT_TRUE(basic(BasicEvent::OUT_OF_SERVICE_NOW));
  EXPECT_EQ((std::vector<std::string>{START_FAIL, STOP_OK, "opFailure"}), heard());
  EXPECT_EQ("OUT_OF_SERVICE", rxState());
  EXPECT_EQ(0, m_memory->heldCount());
}

// A recording that would not stop still runs: the half keeps its hold, goes
// back to streaming and a later stop can end it.
TEST_F(RxStatesTest, FailedRecordingStopGoesBackToStreamingWithTheHoldKept) {
  reach("STREAMING_STOPPING");
  EXPECT_TRUE(completeStop(false));
  EXPECT_EQ(std::vector<std::string>{"opFailure"}, heard());
  EXPECT_EQ("STREAMING", rxState());
  EXPECT_EQ(1, m_memory->heldCount());
  EXPECT_TRUE(m_memory->isStreaming(FakeInMemoryDevice::RECORD));

  EXPECT_TRUE(stopStreaming());
  EXPECT_TRUE(completeStop(true));
  EXPECT_EQ(std::vector<std::string>{"opSuccess"}, heard());
  EXPECT_EQ("STREAMING_STOPPED", rxState());
  EXPECT_EQ(0, m_memory->heldCount());
}

// A stop completion changes what the device does whatever its answer: the
// half follows the device even when the peer refuses the report, so that a
// recording that still runs is stopped at the release.
class RxRefusedCompletionAnswer : public RxStatesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RxRefusedCompletionAnswer, MovesOnAsTheDeviceDid) {
  const bool bSuccess = GetParam();
  reach("STREAMING_STOPPING");
  m_status->m_bAccept = false;
  EXPECT_TRUE(completeStop(bSuccess));
  EXPECT_EQ(std::vector<std::string>{bSuccess ? "opSuccess" : "opFailure"}, heard());
  EXPECT_EQ(bSuccess ? "STREAMING_STOPPED" : "STREAMING", rxState());
  EXPECT_EQ(!bSuccess, m_memory->isStreaming(FakeInMemoryDevice::RECORD));
  release();
  EXPECT_FALSE(m_memory->isStreaming(FakeInMemoryDevice::RECORD));
}

INSTANTIATE_TEST_SUITE_P(SuccessAndFailure, RxRefusedCompletionAnswer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& in_info) {
                           return std::string(in_info.param ? "stopCompleted" : "stopFailed");
                         });

TEST_F(RxStatesTest, RefusedRecordingStopIsAnsweredWithFailureAndKeepsStreaming) {
  reach("STREAMING");
  m_memory->refuse("stopRecord");
  EXPECT_TRUE(stopStreaming());
  EXPECT_EQ(std::vector<std::string>{"opFailure"}, heard());
  EXPECT_EQ("STREAMING", rxState());
  drain(); // the status callback made for the stop has gone
  EXPECT_EQ(0, m_tags->differences()["PSTNMediaEngineImpl::OpStatusProxy"]);
}

struct StartFailure {
  const char* name;
  std::function<void(RxStatesTest&)> arrange;
  std::vector<std::string> answers;
  int held;
};

void PrintTo(const StartFailure& in_case, std::ostream* out) { *out << in_case.name; }

class RxRefusedStart : public RxStatesTest, public ::testing::WithParamInterface<StartFailure> {
public:
  FakeInMemoryDevice& memory() { return *m_memory; }
  FakeMediaDeviceFactory& factory() { return *m_factory; }
  StatusAnswers& status() { return *m_status; }
};

// A start streaming request that cannot be served is answered with failure
// and leaves the state where it was; a hold already taken stays.
TEST_P(RxRefusedStart, IsAnsweredWithFailureAndStays) {
  const StartFailure& c = GetParam();
  reach("EPT_STARTED");
  c.arrange(*this);
  std::size_t seen = m_memory->calls().size();
  startStreaming();
  EXPECT_EQ(c.answers, heard());
  // The stop of a recording that nobody heard of completes on its own; the
  // half waits for it, then is back where it was.
  EXPECT_TRUE(waitFor([&] { return !m_memory->isStreaming(FakeInMemoryDevice::RECORD); }));
  drain();
  EXPECT_TRUE(heard().empty());
  EXPECT_EQ("EPT_STARTED", rxState());
  EXPECT_EQ(c.held, m_memory->heldCount());
  if (std::string(c.name) == "successReportRefused") {
    EXPECT_EQ((std::vector<std::string>{"startRecord", "stopRecord"}), newCalls(seen));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RxRefusedStart,
    ::testing::Values(
        StartFailure{"noDevice",
                     [](RxStatesTest& t) {
                       static_cast<RxRefusedStart&>(t).factory().setAnswer(IN_MEMORY_MEDIA_DEVICE,
                                                                            FakeMediaDeviceFactory::Answer{1, nullptr});
                     },
                     {"opFailure"}, 0},
        StartFailure{"recordRefused",
                     [](RxStatesTest& t) { static_cast<RxRefusedStart&>(t).memory().refuse("startRecord"); },
                     {"opFailure"}, 1},
        // Nobody hears that the recording runs: it is stopped again, and the
        // request had its one answer.
        StartFailure{"successReportRefused",
                     [](RxStatesTest& t) {
                       static_cast<RxRefusedStart&>(t).memory().setAutoCompletion(FakeInMemoryDevice::SUCCESS);
                       static_cast<RxRefusedStart&>(t).status().m_bAccept = false;
                     },
                     {"opSuccess"}, 0}),
    [](const ::testing::TestParamInfo<StartFailure>& in_info) { return std::string(in_info.param.name); });

// A recording whose success report is refused is stopped again, and the
// refusal was the request's one answer. The half waits for that stop in
// STREAMING_STOPPING, answering nobody: stopped, it is back where the start
// came from; still recording, whether the device refused the stop at once or
// failed it later, it owns the recording in STREAMING, and going out of
// service stops it before the hold goes.
enum class UndoStop { REFUSED_AT_ONCE, COMPLETES, FAILS_LATER };

struct UndoCase {
  const char* name;
  const char* state;
  UndoStop stop;
  const char* waitingIn; // the state right after the refused report
  const char* endsIn;    // the state once the stop's outcome is known
};

void PrintTo(const UndoCase& in_case, std::ostream* out) { *out << in_case.name; }

class RxUndoneRecording : public RxStatesTest, public ::testing::WithParamInterface<UndoCase> {};

TEST_P(RxUndoneRecording, AnswersNothingMoreAndNeverDropsAHoldThatStillRecords) {
  const UndoCase& c = GetParam();
  reach(c.state);
  std::size_t seen = m_memory->calls().size();
  m_status->m_bAccept = false;
  if (c.stop == UndoStop::REFUSED_AT_ONCE)
    m_memory->refuse("stopRecord");

  EXPECT_TRUE(startStreaming());
  EXPECT_EQ(std::vector<std::string>{"opSuccess"}, heard());
  EXPECT_EQ(c.waitingIn, rxState());
  EXPECT_EQ((std::vector<std::string>{"startRecord", "stopRecord"}), newCalls(seen));
  if (c.stop != UndoStop::REFUSED_AT_ONCE) {
    EXPECT_TRUE(completeStop(c.stop == UndoStop::COMPLETES));
  }
  EXPECT_TRUE(heard().empty()); // the refusal was the one answer
  EXPECT_EQ(c.endsIn, rxState());
  const bool bRecording = c.stop != UndoStop::COMPLETES;
  EXPECT_EQ(bRecording, m_memory->isStreaming(FakeInMemoryDevice::RECORD));
  EXPECT_EQ(bRecording ? 1 : 0, m_memory->heldCount());

  m_status->m_bAccept = true;
  m_memory->refuse("stopRecord", false);
  EXPECT_TRUE(basic(BasicEvent::GO_OUT_OF_SERVICE));
  EXPECT_EQ(bRecording ? std::vector<std::string>{"stopRecord"} : std::vector<std::string>{}, newCalls(seen));
  EXPECT_EQ(bRecording ? 1 : 0, m_memory->heldCount());
  while (m_memory->pendingStops() != 0)
    completeStop(true);
  EXPECT_EQ("OUT_OF_SERVICE", rxState());
  EXPECT_FALSE(m_memory->isStreaming(FakeInMemoryDevice::RECORD));
  EXPECT_EQ(0, m_memory->heldCount());
  EXPECT_TRUE(heard().empty());
}

INSTANTIATE_TEST_SUITE_P(
    FromEitherStartingState, RxUndoneRecording,
    ::testing::Values(UndoCase{"startedStopRefusedAtOnce", "EPT_STARTED", UndoStop::REFUSED_AT_ONCE, "STREAMING",
                               "STREAMING"},
                      UndoCase{"startedStopCompletes", "EPT_STARTED", UndoStop::COMPLETES, "STREAMING_STOPPING",
                               "EPT_STARTED"},
                      UndoCase{"startedStopFailsLater", "EPT_STARTED", UndoStop::FAILS_LATER, "STREAMING_STOPPING",
                               "STREAMING"},
                      UndoCase{"stoppedStopRefusedAtOnce", "STREAMING_STOPPED", UndoStop::REFUSED_AT_ONCE,
                               "STREAMING", "STREAMING"},
                      UndoCase{"stoppedStopCompletes", "STREAMING_STOPPED", UndoStop::COMPLETES,
                               "STREAMING_STOPPING", "STREAMING_STOPPED"},
                      UndoCase{"stoppedStopFailsLater", "STREAMING_STOPPED", UndoStop::FAILS_LATER,
                               "STREAMING_STOPPING", "STREAMING"}),
    [](const ::testing::TestParamInfo<UndoCase>& in_info) { return std::string(in_info.param.name); });

TEST_F(RxStatesTest, ALaterStartReusesTheHoldThatARefusedRecordingLeft) {
  reach("EPT_STARTED");
  m_memory->refuse("startRecord");
  EXPECT_TRUE(startStreaming());
  m_memory->refuse("startRecord", false);
  EXPECT_TRUE(startStreaming());
  EXPECT_EQ((std::vector<std::string>{"opFailure", "opSuccess"}), heard());
  EXPECT_EQ("STREAMING", rxState());
  EXPECT_EQ(1, m_memory->heldCount());
  const std::vector<int> kinds = m_factory->acquiredKinds();
  EXPECT_EQ(1, std::count(kinds.begin(), kinds.end(), static_cast<int>(IN_MEMORY_MEDIA_DEVICE)));
}

TEST_F(RxStatesTest, FailedChecksOfAStartStreamingRequestRefuseIt) {
  reach("EPT_STARTED");
  // A start streaming request without a status callback cannot be answered.
  EXPECT_FALSE(feed(InMemoryStartStreamingEvent(RX, m_pAudio, nullptr)));
  EXPECT_EQ(1u, Assertion::countReports("! m_pInMemoryDevCallback.isNull()"));
  EXPECT_EQ("EPT_STARTED", rxState());

  // Recognised by its type alone, the request must still be a start.
  ASSERT_TRUE(startStreaming());
  ASSERT_TRUE(stopStreaming());
  ASSERT_TRUE(completeStop(true));
  EXPECT_FALSE(feed(InMemoryMediaEventImpl(InMemoryMediaEvent::START_STREAMING, RX)));
  EXPECT_EQ(1u, Assertion::countReports("pStartStreamingEvent != 0"));
  EXPECT_EQ("STREAMING_STOPPED", rxState());
  Assertion::clearReports();
}

// A stop streaming request that finds the half started but not streaming is
// done at once: left in the queue, it would stop the peer's next stream.
TEST_F(RxStatesTest, AStopStreamingBeforeTheStreamLeavesTheNextStreamRecording) {
  reach("EPT_STARTED");
  EXPECT_TRUE(stopStreaming());
  EXPECT_TRUE(startStreaming());
  EXPECT_EQ((std::vector<std::string>{"opSuccess", "opSuccess"}), heard());
  EXPECT_EQ("STREAMING", rxState());
  EXPECT_TRUE(m_memory->isStreaming(FakeInMemoryDevice::RECORD));
  EXPECT_EQ(0u, m_memory->pendingStops());
  EXPECT_EQ(std::vector<std::string>{"startRecord"}, m_memory->calls());
}

// Streaming without a device hold: every request is answered with failure,
// tones are still relayed, and the engine's out-of-service events end the
// half, there being nothing to stop.
struct NoHoldCase {
  Ev event;
  std::vector<std::string> answers;
  const char* next;
  bool result;
};

void PrintTo(const NoHoldCase& in_case, std::ostream* out) { *out << evName(in_case.event); }

class RxStreamingWithoutHold : public RxStatesTest, public ::testing::WithParamInterface<NoHoldCase> {};

TEST_P(RxStreamingWithoutHold, AnswersEveryRequestWithFailureAndStillGoesOutOfService) {
  const NoHoldCase& c = GetParam();
  reach("STREAMING");
  onEngine([&] { machine().m_pRxSM->releaseInMemoryDevice(); });
  std::size_t seen = m_memory->calls().size();
  EXPECT_EQ(c.result, send(c.event));
  EXPECT_EQ(c.answers, heard());
  EXPECT_EQ(c.next, rxState());
  EXPECT_EQ(0u, logged(QUEUED));
  EXPECT_TRUE(newCalls(seen).empty());
  EXPECT_EQ(c.event == Ev::TONE ? 0u : 1u, Assertion::countReports("m_dirSM.inMemoryDeviceAcquired()"));
  Assertion::clearReports();
}

INSTANTIATE_TEST_SUITE_P(
    EveryEvent, RxStreamingWithoutHold,
    ::testing::Values(NoHoldCase{Ev::START, {START_FAIL}, "STREAMING", false},
                      NoHoldCase{Ev::STOP, {"stopCompleted 0 1"}, "STREAMING", false},
                      NoHoldCase{Ev::START_STREAMING, {"opFailure"}, "STREAMING", false},
                      NoHoldCase{Ev::STOP_STREAMING, {"opFailure"}, "STREAMING", false},
                      NoHoldCase{Ev::TONE, {TONE_HEARD}, "STREAMING", true},
                      NoHoldCase{Ev::GO_OOS, {}, "OUT_OF_SERVICE", true},
                      NoHoldCase{Ev::OOS_NOW, {}, "OUT_OF_SERVICE", true}),
    [](const ::testing::TestParamInfo<NoHoldCase>& in_info) { return std::string(evName(in_info.param.event)); });

TEST_F(RxStatesTest, UnexpectedStopStreamingIsLoggedAndRefused) {
  reach("STREAMING_STOPPED");
  EXPECT_TRUE(stopStreaming());
  EXPECT_EQ(1u, logged(" unexpected event in state STREAMING_STOPPED. Ignoring.", LogLevel::Warn));
  EXPECT_EQ(std::vector<std::string>{"opFailure"}, heard());
}

TEST_F(RxStatesTest, PeerDataIsConsumedInEveryState) {
  const SendPeerDataEvent peerData(RX, CTBusPeerData(3));
  const char* const ignored = "RxSM not interested in any PeerData. Ignoring event.";
  EXPECT_TRUE(feed(peerData)); // INITIAL
  EXPECT_EQ(1u, logged(ignored, LogLevel::Debug));
  reach("STREAMING");
  EXPECT_TRUE(feed(peerData));
  EXPECT_TRUE(basic(BasicEvent::OUT_OF_SERVICE_NOW));
  EXPECT_TRUE(feed(peerData));
  EXPECT_EQ(2u, logged(ignored, LogLevel::Debug));
  EXPECT_EQ(0u, logged(QUEUED));
  EXPECT_TRUE(heard().empty());
}

// ---------------------------------------------------------------------------
// Tones

TEST_F(RxStatesTest, ARelayThatTheCallbackRefusesFailsTheHandler) {
  reach("STREAMING");
  m_pCallback->m_bRefuseNotifications = true;
  EXPECT_FALSE(tone());
  EXPECT_EQ(1u, Assertion::countReports("m_dirSM.m_eptSM.m_pCallback-> "
                                        "notifyEvent(dynamic_cast<MediaNotificationEvent*>(in_event.clone()))"));
  EXPECT_EQ(1u, logged("state->processEvent failed", LogLevel::Error));
  EXPECT_EQ(0u, relayLines("PSTN Media Engine relaying a detected tone to peer : "));
  EXPECT_EQ("STREAMING", rxState());
  Assertion::clearReports();
}

TEST_F(RxStatesTest, ATonePassesTheQueueOfAStoppingState) {
  reach("STREAMING_STOPPING");
  EXPECT_TRUE(stop()); // queued
  EXPECT_TRUE(tone());
  EXPECT_EQ(std::vector<std::string>{TONE_HEARD}, heard());
  EXPECT_EQ(1u, relayLines("PSTN Media Engine relaying a detected tone to peer : ", LogLevel::Debug));
}

TEST_F(RxStatesTest, WithoutAnEndpointCallbackTonesAndAnswersAreDropped) {
  reach("EPT_STARTED");
  onEngine([&] { machine().m_pCallback = CountedObjPtr<MediaEndpointCallback, ReferenceCount>(); });
  EXPECT_TRUE(m_callbackGone.load());
  EXPECT_TRUE(tone());
  EXPECT_TRUE(stop());
  EXPECT_EQ("STOPPED", rxState());
  EXPECT_TRUE(start());
  EXPECT_EQ("EPT_STARTED", rxState());
}

// The post-connect tone relay: a tone detector runs while the endpoint is
// started, when the gateway's configuration asks for it.
class RxToneRelayTest : public RxStatesTest {
protected:
  void fillEngineConfiguration(ParameterHashMap& io_config) override {
    io_config.setBoolParameter(RELAY_PARAMETER, true);
  }
};

TEST_F(RxToneRelayTest, RelaysTheDetectorsTonesWhileStartedAndStopsItAtTheStop) {
  reach("STOPPED");
  EXPECT_TRUE(start());
  EXPECT_EQ(std::vector<std::string>{START_OK}, heard());
  EXPECT_TRUE(m_detector->isRunning());
  EXPECT_EQ(std::vector<std::set<int>>{{2}}, m_toneFactory->toneKindsSeen());
  const std::string prefix = "PSTNMediaEptSM::RxSM::startPostConnectToneRelay : ";
  EXPECT_EQ(1u, relayLines(prefix + RELAY_PARAMETER + "=true", LogLevel::Debug));
  EXPECT_EQ(1u, relayLines(prefix + "successfully acquired a tone detector", LogLevel::Debug));
  EXPECT_EQ(1u, relayLines(prefix + "successfully started tone detection", LogLevel::Debug));

  // Reported on the detector's thread, relayed on the engine's.
  EXPECT_TRUE(m_detector->reportTone(3, 4));
  drain();
  EXPECT_EQ(std::vector<std::string>{"notifyEvent 0 2 3 4"}, heard());
  EXPECT_EQ(1u, relayLines("PSTN Media Engine relaying a detected tone to peer : ", LogLevel::Debug));

  EXPECT_TRUE(stop());
  EXPECT_EQ(std::vector<std::string>{STOP_OK}, heard());
  EXPECT_FALSE(m_detector->isRunning());
  EXPECT_EQ(1u, relayLines("stopped tone detection", LogLevel::Debug));
  EXPECT_EQ(0, m_detector->heldCount());
  drain(); // the detector's callback proxy has gone with the stop
  EXPECT_EQ(0, m_tags->differences()["ToneDetectionCallbackProxy"]);
}

TEST_F(RxToneRelayTest, GoingOutOfServiceStopsTheDetectorBeforeDroppingIt) {
  reach("EPT_STARTED");
  ASSERT_TRUE(m_detector->isRunning());
  EXPECT_TRUE(basic(BasicEvent::OUT_OF_SERVICE_NOW));
  EXPECT_FALSE(m_detector->isRunning());
  EXPECT_EQ((std::vector<std::string>{"start", "stop"}), m_detector->calls());
  EXPECT_EQ(0, m_detector->heldCount());
}

// Back in EPT_STARTED once the recording of a refused start has stopped, the
// half keeps the detector that runs: it is neither started again nor replaced.
TEST_F(RxToneRelayTest, ADetectorRunsOnThroughAnUndoneRecording) {
  reach("EPT_STARTED");
  ASSERT_TRUE(m_detector->isRunning());
  m_status->m_bAccept = false;
  EXPECT_TRUE(startStreaming());
  EXPECT_TRUE(completeStop(true));
  EXPECT_EQ("EPT_STARTED", rxState());
  EXPECT_TRUE(m_detector->isRunning());
  EXPECT_EQ(std::vector<std::string>{"start"}, m_detector->calls());
  EXPECT_EQ(1u, m_toneFactory->toneKindsSeen().size());
  EXPECT_TRUE(stop());
  EXPECT_FALSE(m_detector->isRunning());
  EXPECT_EQ((std::vector<std::string>{"start", "stop"}), m_detector->calls());
}

// The endpoint's reset, which readies a pooled machine for its next call,
// lets no running detector through.
TEST_F(RxToneRelayTest, TheEndpointsResetStopsAndDropsTheDetector) {
  reach("EPT_STARTED");
  ASSERT_TRUE(m_detector->isRunning());
  onEngine([&] { machine().reset(); });
  EXPECT_FALSE(m_detector->isRunning());
  EXPECT_EQ((std::vector<std::string>{"start", "stop"}), m_detector->calls());
  EXPECT_EQ(0, m_detector->heldCount());
  drain(); // the detector's callback proxy has gone with the stop
  EXPECT_EQ(0, m_tags->differences()["ToneDetectionCallbackProxy"]);
}

TEST_F(RxToneRelayTest, ReleasedWhileStartedTheEndpointGoesBackToThePool) {
  reach("EPT_STARTED");
  const std::size_t spare = spares();
  release();
  drain();
  EXPECT_EQ(spare + 1, spares());
  EXPECT_FALSE(m_detector->isRunning());
}

struct DetectorFailure {
  const char* name;
  std::function<void(FakeToneDetectorFactory&, FakeToneDetector&)> arrange;
  const char* errorLine;
};

void PrintTo(const DetectorFailure& in_case, std::ostream* out) { *out << in_case.name; }

class RxToneRelayFailure : public RxToneRelayTest, public ::testing::WithParamInterface<DetectorFailure> {};

// Detector trouble never fails the start: it is logged, and no relay runs.
TEST_P(RxToneRelayFailure, IsLoggedAndTheEndpointStartsAllTheSame) {
  const DetectorFailure& c = GetParam();
  c.arrange(*m_toneFactory, *m_detector);
  reach("STOPPED");
  EXPECT_TRUE(start());
  EXPECT_EQ(std::vector<std::string>{START_OK}, heard());
  EXPECT_EQ("EPT_STARTED", rxState());
  EXPECT_EQ(1u, relayLines(std::string("PSTNMediaEptSM::RxSM::startPostConnectToneRelay : ") + c.errorLine,
                           LogLevel::Error));
  EXPECT_FALSE(m_detector->isRunning());
  EXPECT_EQ(0, m_detector->heldCount());
  drain();
  EXPECT_EQ(0, m_tags->differences()["ToneDetectionCallbackProxy"]);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RxToneRelayFailure,
    ::testing::Values(DetectorFailure{"acquisitionError",
                                      [](FakeToneDetectorFactory& f, FakeToneDetector&) { f.setResult(1); },
                                      "error acquiring a tone detector"},
                      DetectorFailure{"noResourceLeft",
                                      [](FakeToneDetectorFactory& f, FakeToneDetector&) { f.setResult(2); },
                                      "failed to acquire a tone detector : no resource left"},
                      DetectorFailure{"startRefused",
                                      [](FakeToneDetectorFactory&, FakeToneDetector& d) { d.refuse("start"); },
                                      "failed to start tone detection"}),
    [](const ::testing::TestParamInfo<DetectorFailure>& in_info) { return std::string(in_info.param.name); });

TEST_F(RxToneRelayTest, WithoutAToneDetectorFactoryOnlyTheParameterIsLogged) {
  // Before the endpoint is started: the factory is read on the engine thread.
  onEngine([&] { m_engine->m_pToneDetectorFactory = CountedObjPtr<ToneDetectorFactory, TSReferenceCount>(); });
  reach("STOPPED");
  EXPECT_TRUE(start());
  std::size_t relayLog = 0;
  for (const LoggedLine& line : m_log.lines())
    relayLog += line.logger == RELAY_LOGGER;
  EXPECT_EQ(1u, relayLog);
  EXPECT_EQ(1u, relayLines(std::string("PSTNMediaEptSM::RxSM::startPostConnectToneRelay : ") + RELAY_PARAMETER +
                           "=true"));
}

class RxToneRelayOff : public RxStatesTest, public ::testing::WithParamInterface<int> {
protected:
  // 0: the parameter absent, 1: false, 2: not a boolean.
  void fillEngineConfiguration(ParameterHashMap& io_config) override {
    if (GetParam() == 1)
      io_config.setBoolParameter(RELAY_PARAMETER, false);
    else if (GetParam() == 2)
      io_config.setStringParameter(RELAY_PARAMETER, "true");
  }
};

TEST_P(RxToneRelayOff, TouchesNoDetectorAndLogsNothing) {
  reach("STOPPED");
  EXPECT_TRUE(start());
  EXPECT_EQ(0, m_toneFactory->m_calls.load());
  for (const LoggedLine& line : m_log.lines())
    EXPECT_NE(RELAY_LOGGER, line.logger) << line.message;
}

INSTANTIATE_TEST_SUITE_P(AbsentFalseOrNotBoolean, RxToneRelayOff, ::testing::Values(0, 1, 2));

// ---------------------------------------------------------------------------
// Release: the engine drives the endpoint out of service itself.

TEST_F(RxStatesTest, ReleaseWhileRecordingStopsItWithARealCallbackAndEndsTheHalf) {
  reach("STREAMING");
  const std::size_t spare = spares();
  dropEndpointProxy();
  ASSERT_EQ(1u, m_memory->pendingStops());
  EXPECT_TRUE(waitFor([&] { return m_callbackGone.load(); }));
  // The late report goes to a callback that nobody waits for, but there is one.
  EXPECT_TRUE(m_memory->completeStop(true, FakeInMemoryDevice::DEVICE_THREAD));
  drain();
  EXPECT_EQ(spare + 1, spares());
  EXPECT_EQ(0, m_memory->heldCount());
  EXPECT_EQ(0, m_tags->differences()["UnwatchedStopStatus"]);
}

// Released by its owner, the endpoint goes out of service at once: the peer's
// stop that waited hears that it failed, and the device's late report, which
// still holds the endpoint, lets it go back to the pool.
TEST_F(RxStatesTest, ReleaseWhileAStopIsOwedEndsTheHalfAndRefusesThePeersStop) {
  reach("STREAMING_STOPPING");
  const std::size_t spare = spares();
  dropEndpointProxy();
  EXPECT_EQ(std::vector<std::string>{"opFailure"}, m_status->take());
  EXPECT_FALSE(m_callbackGone.load());
  EXPECT_TRUE(completeStop(true));
  drain();
  EXPECT_TRUE(waitFor([&] { return m_callbackGone.load(); }));
  EXPECT_TRUE(m_status->take().empty());
  EXPECT_EQ(spare + 1, spares());
  EXPECT_EQ(0, m_memory->heldCount());
}

} // namespace
