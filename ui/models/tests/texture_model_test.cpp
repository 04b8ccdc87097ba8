// The texture path of a session against the stand-in core and a pixel-buffer texture plug-in played by the test on
// the window's messenger: textures for the shown display, their pointers registered with the core, removal with
// pointer 0 registered 100 ms before the texture closes, and which texture each display's control shows.

#include "velmora/ui/models/texture_model.hpp"

#include <gtest/gtest.h>

#include "session_test_support.hpp"
#include "velmora/ui/models/platform_ffi.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;

const json kThreeSmallDisplays = json::array({{{"x", 0}, {"y", 0}, {"width", 100}, {"height", 50}, {"velmora_display_id", 1}},
                                         {{"x", 100}, {"y", 0}, {"width", 100}, {"height", 50}, {"velmora_display_id", 2}},
                                         {{"x", 200}, {"y", 0}, {"width", 100}, {"height", 50}, {"velmora_display_id", 3}}});

class TextureModelTest : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    context.messenger = &messenger;
    PlatformFfiEnvironment platform_env{scheduler, std::make_shared<bridge::ProcessSymbols>(),
                                        std::make_shared<SystemPlatformInfo>(), {}, {}, {}};
    platform = std::make_unique<PlatformFFI>(std::move(platform_env));
    auto init = platform->init("remote,1");
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, init));
    // The plug-in: texture id = key + 10, native pointer = key * 4096.
    messenger.set_handler(runtime::MessengerEnd::kHost, "texture_rgba_renderer",
                          [this](const runtime::MethodCall& call, runtime::ReplySink reply) {
                            const int64_t key = *call.arguments.find("key")->as_int();
                            plugin_calls.push_back(call.method + " " + std::to_string(key));
                            if (call.method == "createTexture") reply.success(runtime::Value(key + 10));
                            if (call.method == "getTexturePtr") reply.success(runtime::Value(key * 4096));
                            if (call.method == "closeTexture") reply.success(runtime::Value(true));
                          });
  }
  void TearDown() override {
    SessionFixture::TearDown();
    platform.reset();
  }
  void start_with_displays() {
    make_session();
    ffi->frames = platform.get();
    CurrentDisplayState::init(registry, "123456789", 0);
    ffi->start("123456789");
    settle();
    push(testing::peer_info_event(kThreeSmallDisplays, 0));
    settle();
  }
  std::vector<int64_t> registered_pointers(int display) {
    std::vector<int64_t> out;
    for (const json& call : backdoor->calls_of("session_register_pixelbuffer_texture")) {
      if (call["args"]["display"] == display) out.push_back(call["args"]["ptr"].get<int64_t>());
    }
    return out;
  }
  TextureModel& textures() { return ffi->textureModel(); }

  runtime::Messenger messenger{scheduler};
  std::unique_ptr<PlatformFFI> platform;
  std::vector<std::string> plugin_calls;
};

TEST_F(TextureModelTest, TheShownDisplayGetsItsTexturesAndTheOthersLoseThemAfterTheGrace) {
  start_with_displays();
  ASSERT_TRUE(textures().hasPixelbufferTexture(0)) << "the session starts on display 0";
  const int64_t first_pointers = static_cast<int64_t>(registered_pointers(0).size());
  EXPECT_EQ(first_pointers, 1);
  EXPECT_FALSE(textures().hasGpuTexture(0) && textures().control(0)->gpuTextureId() != -1)
      << "the stand-in core renders no GPU textures";

  plugin_calls.clear();
  textures().updateCurrentDisplay(1);
  settle();
  ASSERT_TRUE(textures().hasPixelbufferTexture(1));
  ASSERT_NE(textures().control(1), nullptr);
  EXPECT_GT(textures().control(1)->rgbaTextureId(), 10);
  EXPECT_EQ(textures().control(1)->textureId(), textures().control(1)->rgbaTextureId());
  ASSERT_EQ(registered_pointers(1).size(), 1u);
  EXPECT_EQ(registered_pointers(1)[0] % 4096, 0);
  EXPECT_FALSE(textures().hasPixelbufferTexture(0));
  EXPECT_EQ(textures().control(0), nullptr);
  // Display 0's pointer 0 went to the core at once; its texture closes only after 100 ms.
  ASSERT_EQ(registered_pointers(0).size(), 2u);
  EXPECT_EQ(registered_pointers(0).back(), 0);
  auto closes = [&] {
    return std::count_if(plugin_calls.begin(), plugin_calls.end(),
                         [](const std::string& c) { return c.rfind("closeTexture", 0) == 0; });
  };
  EXPECT_EQ(closes(), 0);
  drive(100);
  EXPECT_EQ(closes(), 1);

  // All displays shown: every shown display gets textures and none is removed.
  textures().updateCurrentDisplay(-1);
  settle();
  // The peer still shows display 0 only (all displays are shown once the session state says so).
  EXPECT_TRUE(textures().hasPixelbufferTexture(0));
  EXPECT_TRUE(textures().hasPixelbufferTexture(1));
}

TEST_F(TextureModelTest, ADisposedPageClosesItsTexturesWithoutThePointerZeroWhenTheSessionMovesOn) {
  start_with_displays();
  const std::size_t before = registered_pointers(0).size();
  plugin_calls.clear();
  auto disposing = textures().onRemotePageDispose(false);
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, disposing));
  EXPECT_EQ(registered_pointers(0).size(), before);
  ASSERT_EQ(plugin_calls.size(), 1u);
  EXPECT_EQ(plugin_calls[0].rfind("closeTexture", 0), 0u);
  // A second dispose finds the texture closed and does nothing.
  auto again = textures().onRemotePageDispose(false);
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, again));
  EXPECT_EQ(plugin_calls.size(), 1u);
}

TEST_F(TextureModelTest, EachControlShowsTheTextureOfTheKindTheCoreRendersInto) {
  TextureControl control;
  control.setRgbaTextureId(5);
  EXPECT_EQ(control.textureId(), 5);
  control.setGpuTextureId(7);
  EXPECT_EQ(control.textureId(), 5);
  control.setTextureType(true);
  EXPECT_EQ(control.textureId(), 7);
  control.setTextureType(false);
  EXPECT_EQ(control.textureId(), 5);

  // A peer without several UI sessions renders its current display the same way.
  start_with_displays();
  ffi->ffiModel().pi.multiUiSession = false;
  textures().setTextureType(1, true);
  EXPECT_TRUE(textures().control(1)->isGpuTexture());
  ASSERT_NE(textures().control(0), nullptr);
  EXPECT_TRUE(textures().control(0)->isGpuTexture());
  EXPECT_TRUE(logged("setTextureType: currentDisplay=0, isGpuTexture=true"));
}

TEST_F(TextureModelTest, WithoutThePluginNothingIsRegistered) {
  messenger.set_handler(runtime::MessengerEnd::kHost, "texture_rgba_renderer", {});
  start_with_displays();
  ASSERT_TRUE(textures().hasPixelbufferTexture(0));
  EXPECT_EQ(textures().control(0), nullptr) << "no texture id was answered";
  EXPECT_TRUE(registered_pointers(0).empty());
}

}  // namespace
}  // namespace velmora::ui::models
