#pragma once
// The machine's hardware-codec configuration: the record, its JSON form, its file (the configuration file of the
// suffix "_hwcodec", a TOML document with one key `config` holding the record's pretty JSON), the in-memory copy,
// and the probe child that is expected to send the lists back as a HwCodecConfig request.
//
// Threads: any; the copy and its flag each have their own lock, never held together.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "velmora/async/clock.hpp"
#include "velmora/base/result.hpp"

namespace service::scrap {

enum class CodecFormat { H264, H265, VP8, VP9, AV1 };

enum class HwDeviceType {
  None, Vdpau, Cuda, Vaapi, Dxva2, Qsv, VideoToolbox, D3d11va, Drm, OpenCl, MediaCodec, Vulkan,
};

struct CodecInfo {
  std::string name;
  std::optional<std::string> mc_name;  // never written, never read
  CodecFormat format = CodecFormat::H264;
  std::int32_t priority = 0;
  HwDeviceType hwdevice = HwDeviceType::None;
  bool operator==(const CodecInfo&) const = default;
};

struct HwCodecConfig {
  std::uint64_t signature = 0;
  std::vector<CodecInfo> ram_encode;
  std::vector<CodecInfo> ram_decode;
  bool operator==(const HwCodecConfig&) const = default;
};

std::string_view codec_format_name(CodecFormat format);
std::string_view hwdevice_name(HwDeviceType type);

// Unknown members are skipped at both levels; a member given twice, a missing or ill-typed member of a codec, an
// unknown format or device name, a priority beyond 32 bits, or a signature that is not a non-negative integer
// rejects the whole text. Members of the record may be missing.
velmora::Result<HwCodecConfig, std::string> parse_hwcodec_config(std::string_view json);
// Compact ("signature", "ram_encode", "ram_decode"; each codec "name", "format", "priority", "hwdevice").
std::string hwcodec_config_json(const HwCodecConfig& config);
// The same members, two-space indented, one per line.
std::string hwcodec_config_pretty_json(const HwCodecConfig& config);

// Stores a configuration that came as JSON text: the file, then the copy, then the flag. A text that does not
// read as a configuration changes nothing (it is logged). Blocking: writes the file.
void set_hwcodec_config(std::string_view json);
std::optional<HwCodecConfig> get_hwcodec_config_if_set();
bool hwcodec_config_is_set();

// Starts the probe at most once per process, unless the option "enable-hwcodec" is "N", the codec module is busy
// or a configuration was set. `start_probe` runs the probe (by default: a detached thread that runs this
// executable with "--check-hwcodec-config" through run_hwcodec_check_child).
void start_hwcodec_check();
void start_hwcodec_check(const std::function<void()>& start_probe);
// The codec module's busy flag (nothing in the service raises it).
bool hwcodec_busy();

// Runs `executable --check-hwcodec-config` and waits for it: 30 checks one second apart, then SIGKILL, 30 ms,
// and a last look (blocking without limit if it still runs). Nothing is reported but log lines.
boost::asio::awaitable<void> run_hwcodec_check_child(std::string executable, velmora::async::Clock& clock);

// Back to the start of a process (tests).
void reset_hwcodec_state();

}  // namespace service::scrap
