// The screen-capture frame holder: the newest BGRA frame kept (and the one it replaces let go), the statuses
// that suspend or fail it, and nothing taken after close.
#include <gtest/gtest.h>

#include "service/macos/vl_capture.hpp"

namespace service::macos {
namespace {

namespace ds = service::display_system;

class FakeStream final : public ds::CaptureStream {
 public:
  void stop_capture(std::function<void()> completion) override {
    ++stops;
    completion();
  }
  int stops = 0;
};

ds::SampleBuffer sample(std::optional<ds::SampleFrameStatus> status, std::shared_ptr<ds::PixelBuffer> image = nullptr) {
  ds::SampleBuffer buffer;
  buffer.attachments = {status};
  buffer.image = std::move(image);
  return buffer;
}

std::shared_ptr<ds::PixelBuffer> bgra() { return std::make_shared<ds::PixelBuffer>(); }

TEST(VLCapture, KeepsTheNewestFrameAndLetsTheOldOneGo) {
  VLCapture capture;
  auto first = bgra(), second = bgra();
  capture.stream_did_output_sample_buffer(nullptr, sample(ds::SampleFrameStatus::Complete, first), ds::SampleType::Screen);
  capture.stream_did_output_sample_buffer(nullptr, sample(ds::SampleFrameStatus::Started, second), ds::SampleType::Screen);
  EXPECT_EQ(capture.latest(), second);
  EXPECT_EQ(first.use_count(), 1);   // released when replaced
  EXPECT_EQ(second.use_count(), 2);  // retained by the holder
  EXPECT_EQ(capture.generation(), 2u);
  EXPECT_FALSE(capture.suspended());

  // Ignored: other sample types, invalid buffers, no attachments or status, other pixel formats, idle.
  auto other_format = std::make_shared<ds::PixelBuffer>(ds::PixelBuffer{0x34323076, nullptr});
  capture.stream_did_output_sample_buffer(nullptr, sample(ds::SampleFrameStatus::Complete, bgra()), ds::SampleType::Audio);
  auto invalid = sample(ds::SampleFrameStatus::Complete, bgra());
  invalid.valid = false;
  capture.stream_did_output_sample_buffer(nullptr, invalid, ds::SampleType::Screen);
  capture.stream_did_output_sample_buffer(nullptr, sample(std::nullopt, bgra()), ds::SampleType::Screen);
  capture.stream_did_output_sample_buffer(nullptr, ds::SampleBuffer{true, {}, bgra()}, ds::SampleType::Screen);
  capture.stream_did_output_sample_buffer(nullptr, sample(ds::SampleFrameStatus::Complete, other_format),
                                          ds::SampleType::Screen);
  capture.stream_did_output_sample_buffer(nullptr, sample(ds::SampleFrameStatus::Idle), ds::SampleType::Screen);
  EXPECT_EQ(capture.latest(), second);
  EXPECT_EQ(capture.generation(), 2u);

  // A buffer set from outside is kept, and the one it replaces let go.
  auto outside = bgra();
  capture.set_latest(outside);
  EXPECT_EQ(second.use_count(), 1);
  EXPECT_EQ(outside.use_count(), 2);
}

TEST(VLCapture, StatusesAndClose) {
  struct Case {
    ds::SampleFrameStatus status;
    bool failed;
  };
  for (const auto& c : {Case{ds::SampleFrameStatus::Suspended, false}, Case{ds::SampleFrameStatus::Blank, false},
                        Case{ds::SampleFrameStatus::Stopped, true}}) {
    VLCapture capture;
    auto frame = bgra();
    capture.stream_did_output_sample_buffer(nullptr, sample(ds::SampleFrameStatus::Complete, frame),
                                            ds::SampleType::Screen);
    capture.stream_did_output_sample_buffer(nullptr, sample(c.status), ds::SampleType::Screen);
    EXPECT_TRUE(capture.suspended());
    EXPECT_EQ(capture.failed(), c.failed);
    EXPECT_EQ(capture.latest(), nullptr);
    EXPECT_EQ(frame.use_count(), 1);
    capture.stream_did_output_sample_buffer(nullptr, sample(ds::SampleFrameStatus::Complete, frame),
                                            ds::SampleType::Screen);
    EXPECT_FALSE(capture.suspended());  // a complete frame resumes it
  }
  VLCapture capture;
  capture.stream_did_stop_with_error(nullptr, -3801);
  EXPECT_TRUE(capture.failed());

  auto stream = std::make_shared<FakeStream>();
  capture.set_stream(stream);
  auto frame = bgra();
  capture.stream_did_output_sample_buffer(nullptr, sample(ds::SampleFrameStatus::Complete, frame), ds::SampleType::Screen);
  capture.close();
  EXPECT_TRUE(capture.closed());
  EXPECT_EQ(capture.stream(), nullptr);
  EXPECT_EQ(capture.latest(), nullptr);
  EXPECT_EQ(stream->stops, 1);
  const auto generation = capture.generation();
  capture.stream_did_output_sample_buffer(nullptr, sample(ds::SampleFrameStatus::Complete, bgra()), ds::SampleType::Screen);
  capture.stream_did_output_sample_buffer(nullptr, sample(ds::SampleFrameStatus::Stopped), ds::SampleType::Screen);
  EXPECT_EQ(capture.latest(), nullptr);
  EXPECT_EQ(capture.generation(), generation);
  EXPECT_FALSE(capture.suspended());
}

}  // namespace
}  // namespace service::macos
