#pragma once
// FFI: the user interface's side of one remote session. A session page creates one per tab, starts it with the
// peer id and the connection flags, and closes it when the tab goes. It adds the session to the core, listens to
// the session's stream and routes each item: events to the session's dispatcher (FfiModel), frames and texture
// notices to the first-frame step and the image model, cursor images to the cursor model. Each window also
// keeps one that is never started (the global session object).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/ui/bridge/core_stream.hpp"
#include "velmora/ui/bridge/event_to_ui.hpp"
#include "velmora/ui/bridge/session_id.hpp"
#include "velmora/ui/models/canvas_model.hpp"
#include "velmora/ui/models/chat_model.hpp"
#include "velmora/ui/models/cm_file_model.hpp"
#include "velmora/ui/models/cursor_model.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/file_transfer_model.hpp"
#include "velmora/ui/models/image_model.hpp"
#include "velmora/ui/models/input_model.hpp"
#include "velmora/ui/models/quality_monitor_model.hpp"
#include "velmora/ui/models/recording_model.hpp"
#include "velmora/ui/models/server_model.hpp"
#include "velmora/ui/models/texture_model.hpp"
#include "velmora/ui/models/session_context.hpp"

namespace velmora::ui::models {

class PlatformFFI;

struct StartOptions {
  bool isFileTransfer = false;
  bool isViewCamera = false;
  bool isPortForward = false;
  bool isRdp = false;
  bool isTerminal = false;
  std::optional<std::string> switchUuid = std::nullopt;
  std::optional<std::string> password = std::nullopt;
  std::optional<bool> isSharedPassword = std::nullopt;
  std::optional<std::string> connToken = std::nullopt;
  std::optional<bool> forceRelay = std::nullopt;
  std::optional<int64_t> tabWindowId = std::nullopt;
  std::optional<int> display = std::nullopt;
  std::optional<std::vector<int>> displays = std::nullopt;
};

// The connection type `start` picks from its flags (first match wins); an RDP connection is a port forward.
ConnType connection_type_of(const StartOptions& options);

// A terminal of this connection: takes the terminal events routed to it, and is disposed when the session closes.
class TerminalSink {
 public:
  virtual ~TerminalSink() = default;
  virtual void handleEvent(const Json& event) = 0;
  // The peer information has come: the terminal opens (with its own force flag); its failure is its own to log.
  virtual void openTerminal() = 0;
  virtual void dispose() = 0;
};

class FFI : public std::enable_shared_from_this<FFI> {
 public:
  // A fresh random version-4 session id when none is given.
  static std::shared_ptr<FFI> create(SessionContext& context, std::optional<bridge::SessionId> sessionId = {});
  FFI(const FFI&) = delete;
  FFI& operator=(const FFI&) = delete;
  ~FFI();

  // Adds the session to the core and starts its stream; the session runs from the stream.
  void start(const std::string& peerId, StartOptions options = {});
  // Ends the session on the UI side and, with closeSession, in the core (false: the tab moves to another window
  // whose core session lives on).
  runtime::Task<void> close(bool closeSession = true);
  // The password and system-login dialogs' answer: to the core and nothing else.
  void login(const std::string& osUsername, const std::string& osPassword, const std::string& password, bool remember);
  void send2FA(const std::string& code, bool trustThisDevice);
  runtime::Task<bool> invokeMethod(const std::string& method, Json arguments = {});

  void registerTerminalModel(int terminalId, std::shared_ptr<TerminalSink> model);
  // The file side of a file-transfer session (null for the other kinds, and after close).
  FileTransferModel* fileModel() { return file_model_.get(); }
  void unregisterTerminalModel(int terminalId);
  // The terminal registered under `terminalId`; null when none is.
  std::shared_ptr<TerminalSink> terminalModel(int terminalId) const;
  void routeTerminalResponse(const Json& event);
  // A terminal connection's peer information: the session's dialogs go and every registered terminal opens.
  void openTerminals();

  // The first-frame step, run for every frame and accepted texture notice.
  void onEvent2UIRgba();

  const std::string& id() const { return id_; }
  ConnType connType() const { return conn_type_; }
  bool closed() const { return closed_; }
  const bridge::SessionId& sessionId() const { return session_id_; }
  FfiModel& ffiModel() { return *ffi_model_; }
  // The session's models of the floating panels and the toolbar: made with the session object, live as long as it.
  ChatModel& chatModel() { return *chat_model_; }
  QualityMonitorModel& qualityMonitorModel() { return *quality_monitor_model_; }
  RecordingModel& recordingModel() { return *recording_model_; }
  InputModel& inputModel() { return *input_model_; }
  ElevationModel& elevationModel() { return *elevation_model_; }
  // The controlled side's model: this computer's connection status, passwords and incoming clients.
  ServerModel& serverModel() { return *server_model_; }
  // The connection manager's log of what file-transfer clients did to this computer's files.
  CmFileModel& cmFileModel() { return *cm_file_model_; }
  common::OverlayDialogManager& dialogManager();
  SessionContext& context() { return context_; }
  // The session's pictures: the newest frame of the shown display, drawn by the session view.
  ImageModel& imageModel() { return *image_model_; }
  // The remote side's cursor: its pictures by id, the current one and its position.
  CursorModel& cursorModel() { return *cursor_model_; }
  // Where the remote image lies in the session view and at which scale.
  CanvasModel& canvasModel() { return *canvas_model_; }
  // The textures the core renders the shown displays into, and which one each display's view shows.
  TextureModel& textureModel() { return *texture_model_; }

  // Reads the core's frames in place; null while the window has no frame reader (frames then count as images but
  // are released unread).
  PlatformFFI* frames = nullptr;

 private:
  FFI(SessionContext& context, bridge::SessionId sessionId);
  void handleItem(bridge::EventToUI item);
  void handleEvent(std::string text);
  void handleFrame(int32_t display);
  // Gives the display's frame slot back to the core without reading it.
  void releaseFrame(int32_t display);
  void handleTexture(int32_t display, bool gpu);
  // A tab moved in from another window rebuilds its state from what that window's tab cached (asked once, on the
  // first stream item). `closeSource`: the whole tab moves, so the source window closes its tab.
  runtime::Task<void> restoreCachedData(int64_t sourceWindow, bool closeSource, std::string peerId);
  void log(const std::string& line) const { context_.debug(line); }
  // A close that owes the core its session_close and is dropped before it sent it (its window went and cancelled
  // it, or never gave the turn that input still pending waited for) sends it here, after the held buttons' releases.
  void sendOwedCoreClose();

  SessionContext& context_;
  std::string id_;
  ConnType conn_type_ = ConnType::defaultConn;
  bool closed_ = false;
  bool core_close_owed_ = false;  // a close with closeSession runs and has not sent session_close yet
  bridge::SessionId session_id_;
  std::unique_ptr<common::OverlayDialogManager> dialog_manager_;
  std::unique_ptr<FfiModel> ffi_model_;
  std::unique_ptr<ChatModel> chat_model_;
  std::unique_ptr<QualityMonitorModel> quality_monitor_model_;
  std::unique_ptr<RecordingModel> recording_model_;
  std::unique_ptr<InputModel> input_model_;
  std::unique_ptr<ElevationModel> elevation_model_;
  EventFields event_fields_;  // the fields of the event being handled; its buffer is kept from one to the next
  bool reading_fields_ = false;
  std::map<int, std::shared_ptr<TerminalSink>> terminal_models_;
  std::unique_ptr<FileTransferModel> file_model_;
  bool has_gpu_texture_render_ = false;
  std::optional<int64_t> restore_from_window_;  // set by start for a moved tab until its first stream item
  bool restore_closes_source_ = false;
  bridge::CoreStream<bridge::EventToUI> stream_;
  SessionDispatcher dispatcher_;
  runtime::TaskSet tasks_;
  std::unique_ptr<ImageModel> image_model_;
  std::unique_ptr<CursorModel> cursor_model_;
  std::unique_ptr<CanvasModel> canvas_model_;
  std::unique_ptr<TextureModel> texture_model_;
  std::unique_ptr<ServerModel> server_model_;
  std::unique_ptr<CmFileModel> cm_file_model_;
};

}  // namespace velmora::ui::models
