#include "service/macos/vl_capture.hpp"

namespace service::macos {

namespace ds = service::display_system;

VLCapture::VLCapture() : lock_(std::make_shared<std::mutex>()) {}

VLCapture::~VLCapture() { latest_.reset(); }

void VLCapture::stream_did_stop_with_error(ds::CaptureStream*, int) {
  std::lock_guard guard(*lock_);
  failed_ = true;
}

void VLCapture::stream_did_output_sample_buffer(ds::CaptureStream*, const ds::SampleBuffer& sample,
                                                ds::SampleType type) {
  if (type != ds::SampleType::Screen || !sample.valid) return;
  if (sample.attachments.empty() || !sample.attachments.front()) return;
  const ds::SampleFrameStatus status = *sample.attachments.front();
  switch (status) {
    case ds::SampleFrameStatus::Suspended:
    case ds::SampleFrameStatus::Blank:
    case ds::SampleFrameStatus::Stopped: {
      std::lock_guard guard(*lock_);
      if (closed_) return;
      suspended_ = true;
      if (status == ds::SampleFrameStatus::Stopped) failed_ = true;
      latest_.reset();
      return;
    }
    case ds::SampleFrameStatus::Complete:
    case ds::SampleFrameStatus::Started: {
      if (!sample.image || sample.image->pixel_format != ds::kPixelFormatBgra) return;
      std::lock_guard guard(*lock_);
      if (closed_) return;
      suspended_ = false;
      latest_ = sample.image;  // the new buffer is retained, the old one released
      ++generation_;
      return;
    }
    default:
      return;  // idle
  }
}

void VLCapture::close() {
  std::shared_ptr<ds::CaptureStream> stream;
  {
    std::lock_guard guard(*lock_);
    closed_ = true;
    stream = std::move(stream_);
    stream_.reset();
    latest_.reset();
  }
  if (stream) stream->stop_capture([] {});
}

}  // namespace service::macos
