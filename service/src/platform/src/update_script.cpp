#include "service/platform/update_script.hpp"

#include <vector>

namespace service::platform {

namespace {

// Placeholders @0@ to @11@ are replaced by single-quoted values from the safe set.
constexpr std::string_view kTemplate = R"SCRIPT(#!/bin/sh
# Bundle swap of the root updater. Every message goes to the log in the staging directory.
AGENT_PLIST=@0@
SESSION_UIDS=@1@
AGENT_LABEL=@2@
APP_NAME=@3@
DAEMON_LABEL=@4@
DAEMON_PLIST=@5@
STAGING_DIR=@6@
INSTALLED_BUNDLE=@7@
DAEMON_PLIST_BACKUP=@8@
AGENT_PLIST_BACKUP=@9@
EXTRACTED_BUNDLE=@10@
TOOL_DIR=@11@
PATH="$TOOL_DIR:/usr/bin:/bin:/usr/sbin:/sbin"
export PATH
# The platform root the paths above carry: what precedes /Applications/<name>.app.
ROOT="${INSTALLED_BUNDLE%/Applications/"$APP_NAME".app}"
LOG="$STAGING_DIR/parlane_root_update.log"
FAILED_MARKER="$ROOT/var/root/.parlaneupdate_failed"
APP_EXECUTABLE="$INSTALLED_BUNDLE/Contents/MacOS/$APP_NAME"
SERVICE_SOCKET="$ROOT/tmp/$APP_NAME-service/ipc_service"
staged_bundle="$STAGING_DIR/staged.app"
rollback_done=0
bundle_swapped=0
stopping_loginwindow_asid=""
stopping_agent_pids=""
agent_pids=""
daemon_pid=""
stopping_daemon_pid=""
gui_uids=""

log() { printf '%s\n' "$*" >>"$LOG"; }
abort() { log "$1"; exit 1; }
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

print_field() { # $1 service target, $2 pattern, prints the third field of the first match
  launchctl print "$1" 2>/dev/null | grep -E "$2" | head -n 1 | awk '{print $3}'
}
job_pid() { print_field "$1" '^[[:space:]]*pid = '; }
job_running() { launchctl print "$1" 2>/dev/null | grep -Eq '^[[:space:]]*state = running[[:space:]]*$'; }
job_prints() { launchctl print "$1" >/dev/null 2>&1; }
loginwindow_asid() {
  asid=$(print_field user/0 '^[[:space:]]*asid = [0-9]+[[:space:]]*$')
  [ -n "$asid" ] && printf '%s\n' "$asid"
}

is_agent_process() { # $1 uid, $2 pid
  [ "$(ps -o uid= -p "$2" 2>/dev/null | tr -d ' ')" = "$1" ] || return 1
  args=$(ps -o args= -p "$2" 2>/dev/null) || return 1
  case "$args" in *"$APP_EXECUTABLE"*) ;; *) return 1 ;; esac
  printf '%s\n' "$args" | grep -Eq '(^|[[:space:]])--server([[:space:]]|$)'
}
user_pids() { pgrep -u "$1" -x "$APP_NAME" 2>/dev/null; }
find_agent_pid() {
  for pid in $(user_pids "$1"); do
    if is_agent_process "$1" "$pid"; then printf '%s\n' "$pid"; return 0; fi
  done
  return 1
}
launchd_agent_pid() {
  for target in "gui/$1/$AGENT_LABEL" "user/$1/$AGENT_LABEL"; do
    if job_prints "$target"; then
      job_running "$target" || return 1
      pid=$(job_pid "$target")
      [ -n "$pid" ] && { printf '%s\n' "$pid"; return 0; }
      return 1
    fi
  done
  return 1
}
agent_pid_for_uid() { if [ "$1" = 0 ]; then find_agent_pid 0; else launchd_agent_pid "$1"; fi; }

bootstrap_agent() {
  if [ "$1" = 0 ]; then
    launchctl load -w -S LoginWindow "$AGENT_PLIST" >>"$LOG" 2>&1 || launchctl load -w "$AGENT_PLIST" >>"$LOG" 2>&1
  else
    launchctl bootstrap "gui/$1" "$AGENT_PLIST" >>"$LOG" 2>&1 ||
      launchctl bootstrap "user/$1" "$AGENT_PLIST" >>"$LOG" 2>&1 ||
      launchctl load -w "$AGENT_PLIST" >>"$LOG" 2>&1
  fi
}
bootstrap_agents() { for uid in $SESSION_UIDS; do bootstrap_agent "$uid" || return 1; done; }
bootout_agents() {
  for uid in $SESSION_UIDS; do
    if [ "$uid" = 0 ]; then
      {
        launchctl unload -w -S LoginWindow "$AGENT_PLIST"
        if stopping_loginwindow_asid=$(loginwindow_asid); then
          launchctl bootout "login/$stopping_loginwindow_asid/$AGENT_LABEL"
        fi
        launchctl bootout "user/0/$AGENT_LABEL"
        launchctl bootout "system/$AGENT_LABEL"
        launchctl unload -w "$AGENT_PLIST"
      } >>"$LOG" 2>&1
    else
      {
        launchctl bootout "gui/$uid/$AGENT_LABEL"
        launchctl bootout "user/$uid/$AGENT_LABEL"
      } >>"$LOG" 2>&1
    fi
  done
  return 0
}
capture_stopping_agent_pids() {
  stopping_agent_pids=""
  for uid in $SESSION_UIDS; do
    for pid in $(user_pids "$uid"); do
      is_agent_process "$uid" "$pid" && stopping_agent_pids="$stopping_agent_pids $uid:$pid"
    done
  done
  return 0
}
terminate_agent_processes() {
  for uid in $SESSION_UIDS; do
    for pid in $(user_pids "$uid"); do is_agent_process "$uid" "$pid" && kill -KILL "$pid" 2>/dev/null; done
  done
  return 0
}
agent_jobs_absent() {
  for uid in $SESSION_UIDS; do
    if [ "$uid" = 0 ]; then
      job_prints "system/$AGENT_LABEL" && return 1
      job_prints "user/0/$AGENT_LABEL" && return 1
      if [ -n "$stopping_loginwindow_asid" ]; then
        job_prints "login/$stopping_loginwindow_asid/$AGENT_LABEL" && return 1
      fi
    else
      job_prints "gui/$uid/$AGENT_LABEL" && return 1
      job_prints "user/$uid/$AGENT_LABEL" && return 1
    fi
    find_agent_pid "$uid" >/dev/null && return 1
  done
  return 0
}
captured_agent_pids_gone() {
  for pair in $stopping_agent_pids; do alive "${pair#*:}" && return 1; done
  return 0
}
agents_stopped() { captured_agent_pids_gone && agent_jobs_absent; }
stop_agents() {
  bootout_agents
  terminate_agent_processes
  round=0
  while [ "$round" -lt 30 ]; do
    round=$((round + 1))
    if agents_stopped; then
      sleep 2
      agents_stopped && return 0
    else
      terminate_agent_processes
      sleep 1
    fi
  done
  return 1
}
agent_matches_now() { # $1 uid, $2 pid
  [ -S "$ROOT/tmp/$APP_NAME-$1/ipc" ] && alive "$2" && is_agent_process "$1" "$2"
}
capture_agent_snapshot() {
  agent_pids=""
  for uid in $SESSION_UIDS; do
    pid=$(agent_pid_for_uid "$uid") || return 1
    agent_matches_now "$uid" "$pid" || return 1
    agent_pids="$agent_pids $uid:$pid"
  done
  return 0
}
agent_snapshot_stable() {
  for pair in $agent_pids; do
    uid=${pair%%:*}
    pid=${pair#*:}
    [ "$(agent_pid_for_uid "$uid")" = "$pid" ] || return 1
    agent_matches_now "$uid" "$pid" || return 1
  done
  return 0
}
agent_ready() {
  round=0
  while [ "$round" -lt 30 ]; do
    round=$((round + 1))
    if capture_agent_snapshot; then
      sleep 2
      agent_snapshot_stable && return 0
    else
      sleep 1
    fi
  done
  return 1
}

bundle_pids() { # every process of the session users running the installed bundle
  for uid in $SESSION_UIDS; do
    for pid in $(pgrep -u "$uid" 2>/dev/null); do
      case "$(ps -o args= -p "$pid" 2>/dev/null)" in *"$INSTALLED_BUNDLE/"*) printf '%s\n' "$pid" ;; esac
    done
  done
}
terminate_user_bundle_processes() { for pid in $(bundle_pids); do kill -KILL "$pid" 2>/dev/null; done; return 0; }
user_bundle_processes_absent() { [ -z "$(bundle_pids)" ]; }
stop_user_bundle_processes() {
  terminate_user_bundle_processes
  round=0
  while [ "$round" -lt 30 ]; do
    round=$((round + 1))
    if user_bundle_processes_absent; then
      sleep 2
      user_bundle_processes_absent && return 0
    else
      terminate_user_bundle_processes
      sleep 1
    fi
  done
  return 1
}

daemon_target="system/$DAEMON_LABEL"
daemon_healthy_now() { # $1 pid
  [ "$(job_pid "$daemon_target")" = "$1" ] && job_running "$daemon_target" && [ -S "$SERVICE_SOCKET" ] && alive "$1"
}
daemon_snapshot_stable() { [ -n "$daemon_pid" ] && daemon_healthy_now "$daemon_pid"; }
daemon_ready() {
  round=0
  while [ "$round" -lt 30 ]; do
    round=$((round + 1))
    pid=$(job_pid "$daemon_target")
    if [ -n "$pid" ] && daemon_healthy_now "$pid"; then
      daemon_pid=$pid
      sleep 2
      daemon_snapshot_stable && return 0
    else
      sleep 1
    fi
  done
  return 1
}
capture_stopping_daemon_pid() { stopping_daemon_pid=$(job_pid "$daemon_target"); }
daemon_stopped() { ! alive "$stopping_daemon_pid" && ! job_prints "$daemon_target"; }
stop_daemon() {
  capture_stopping_daemon_pid
  launchctl bootout "$daemon_target" >>"$LOG" 2>&1 || launchctl unload -w "$DAEMON_PLIST" >>"$LOG" 2>&1
  round=0
  while [ "$round" -lt 30 ]; do
    round=$((round + 1))
    if daemon_stopped; then
      sleep 2
      daemon_stopped && return 0
    else
      sleep 1
    fi
  done
  return 1
}
load_daemon() {
  launchctl load -w "$DAEMON_PLIST" >>"$LOG" 2>&1 || launchctl bootstrap system "$DAEMON_PLIST" >>"$LOG" 2>&1
}

write_new_plists() {
  "$INSTALLED_BUNDLE/Contents/MacOS/service" --write-plists >"$STAGING_DIR/write-plists.log" 2>&1 &
  writer=$!
  waited=0
  while [ "$waited" -lt 60 ]; do
    if ! kill -0 "$writer" 2>/dev/null; then
      wait "$writer"
      return $?
    fi
    sleep 1
    waited=$((waited + 1))
  done
  kill -TERM "$writer" 2>/dev/null
  sleep 1
  kill -KILL "$writer" 2>/dev/null
  wait "$writer" 2>/dev/null
  return 124
}

restore_old_bundle() {
  [ "$bundle_swapped" = 1 ] || return 0
  if [ ! -d "$INSTALLED_BUNDLE.bak" ] || [ -L "$INSTALLED_BUNDLE.bak" ]; then
    log "[root-update] CRITICAL: valid application backup is unavailable"
    return 1
  fi
  if [ -e "$INSTALLED_BUNDLE" ] || [ -L "$INSTALLED_BUNDLE" ]; then
    if [ -e "$INSTALLED_BUNDLE.failed-update" ] || [ -L "$INSTALLED_BUNDLE.failed-update" ] ||
      ! mv "$INSTALLED_BUNDLE" "$INSTALLED_BUNDLE.failed-update"; then
      log "[root-update] CRITICAL: could not vacate failed bundle safely"
      return 1
    fi
  fi
  if ! mv "$INSTALLED_BUNDLE.bak" "$INSTALLED_BUNDLE"; then
    log "[root-update] CRITICAL: failed to restore application bundle"
    if [ ! -e "$INSTALLED_BUNDLE" ]; then mv "$INSTALLED_BUNDLE.failed-update" "$INSTALLED_BUNDLE"; fi
    return 1
  fi
  rm -rf "$INSTALLED_BUNDLE.failed-update"
  bundle_swapped=0
  return 0
}

rollback_transaction() {
  [ "$rollback_done" = 1 ] && return 0
  rollback_done=1
  failed=0
  stop_daemon || failed=1
  capture_stopping_agent_pids || failed=1
  stop_agents || failed=1
  restore_old_bundle || failed=1
  cp "$DAEMON_PLIST_BACKUP" "$DAEMON_PLIST" || failed=1
  cp "$AGENT_PLIST_BACKUP" "$AGENT_PLIST" || failed=1
  touch "$FAILED_MARKER" || failed=1
  load_daemon || failed=1
  daemon_ready || failed=1
  bootstrap_agents || failed=1
  agent_ready || failed=1
  if [ "$failed" = 0 ]; then
    daemon_snapshot_stable || failed=1
    agent_snapshot_stable || failed=1
  fi
  if [ "$failed" = 0 ]; then
    log "[root-update] Rollback daemon and agents verified healthy"
  else
    log "[root-update] CRITICAL: rollback restoration failed"
  fi
}
trap rollback_transaction EXIT

for uid in $SESSION_UIDS; do
  for pid in $(pgrep -u "$uid" 2>/dev/null); do
    args=$(ps -o args= -p "$pid" 2>/dev/null)
    case "$args" in *"$INSTALLED_BUNDLE/"*) ;; *) continue ;; esac
    case " $args " in *" --server "* | *" --service "* | *" --update "*) continue ;; esac
    case " $gui_uids " in *" $uid "*) ;; *) gui_uids="$gui_uids $uid" ;; esac
  done
done

capture_agent_snapshot || abort "[root-update] old LaunchAgent readiness check failed before shutdown"
capture_stopping_agent_pids
stop_daemon || abort "[root-update] daemon did not stop before bundle swap"
stop_agents || abort "[root-update] old LaunchAgent did not stop before bundle swap"
stop_user_bundle_processes || abort "[root-update] Parlane GUI process did not stop before bundle swap"
if [ -e "$staged_bundle" ] || [ -L "$staged_bundle" ]; then
  abort "[root-update] staged bundle path already exists, aborting"
fi
if ! ditto "$EXTRACTED_BUNDLE" "$staged_bundle" >>"$LOG" 2>&1; then
  rm -rf "$staged_bundle"
  abort "[root-update] ditto failed, aborting update"
fi
if [ ! -d "$staged_bundle/Contents/MacOS" ] || [ -L "$staged_bundle/Contents/MacOS" ] ||
  [ ! -f "$staged_bundle/Contents/MacOS/$APP_NAME" ] || [ -L "$staged_bundle/Contents/MacOS/$APP_NAME" ] ||
  [ ! -f "$staged_bundle/Contents/MacOS/service" ] || [ -L "$staged_bundle/Contents/MacOS/service" ] ||
  [ ! -f "$staged_bundle/Contents/Info.plist" ] || [ -L "$staged_bundle/Contents/Info.plist" ]; then
  rm -rf "$staged_bundle"
  abort "[root-update] staged bundle validation failed, aborting"
fi
if ! mv "$INSTALLED_BUNDLE" "$INSTALLED_BUNDLE.bak"; then
  rm -rf "$staged_bundle"
  abort "[root-update] backup mv failed, aborting"
fi
bundle_swapped=1
mv "$staged_bundle" "$INSTALLED_BUNDLE" || abort "[root-update] replacement mv failed, restoring backup"
if ! { chown -R 0:0 "$INSTALLED_BUNDLE" && chmod -R go-w "$INSTALLED_BUNDLE"; }; then
  abort "[root-update] chown failed, restoring backup"
fi
xattr -r -d com.apple.quarantine "$INSTALLED_BUNDLE" >/dev/null 2>&1
for path in "$INSTALLED_BUNDLE" "$INSTALLED_BUNDLE/Contents" "$INSTALLED_BUNDLE/Contents/MacOS" \
  "$INSTALLED_BUNDLE/Contents/MacOS/service" "$APP_EXECUTABLE"; do
  if ! { chown 0:0 "$path" && chmod 755 "$path"; }; then abort "[root-update] hardening failed, restoring backup"; fi
done
if ! write_new_plists; then
  log "[root-update] CRITICAL: new binary failed to write plists"
  cat "$STAGING_DIR/write-plists.log" >>"$LOG" 2>/dev/null
  exit 1
fi
log "[root-update] Plist definitions written by new binary"
load_daemon || abort "[root-update] CRITICAL: daemon reload failed, restoring backup"
daemon_ready || abort "[root-update] CRITICAL: daemon failed readiness check, restoring"
if ! { bootstrap_agents && agent_ready; }; then abort "[root-update] CRITICAL: agent bootstrap failed, rolling back"; fi
if ! { daemon_snapshot_stable && agent_snapshot_stable; }; then
  abort "[root-update] CRITICAL: daemon or agent stopped before commit, restoring"
fi
rollback_done=1
bundle_swapped=0
rm -rf "$INSTALLED_BUNDLE.bak" || log "[root-update] WARNING: committed update but could not remove backup"
for uid in $gui_uids; do
  launchctl asuser "$uid" open -a "$INSTALLED_BUNDLE" >/dev/null 2>&1
done
log "[root-update] Done!"
rm -rf "$STAGING_DIR"
)SCRIPT";

}  // namespace

bool is_safe_script_value(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_safe_uid_list(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (!(c >= '0' && c <= '9') && c != ' ') return false;
  }
  return true;
}

velmora::Result<std::string, std::string> fill_update_script(const UpdateScriptValues& values) {
  const std::vector<std::pair<std::string_view, const std::string*>> fields = {
      {"agent property list", &values.agent_plist},       {"session users", &values.session_uids},
      {"agent label", &values.agent_label},               {"application name", &values.app_name},
      {"daemon label", &values.daemon_label},             {"daemon property list", &values.daemon_plist},
      {"staging directory", &values.staging_dir},         {"installed bundle", &values.installed_bundle},
      {"daemon property list backup", &values.daemon_plist_backup},
      {"agent property list backup", &values.agent_plist_backup},
      {"extracted bundle", &values.extracted_bundle},     {"tool directory", &values.tool_dir},
  };
  std::string script(kTemplate);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& value = *fields[i].second;
    const bool safe = i == 1 ? is_safe_uid_list(value) : is_safe_script_value(value);
    if (!safe) return velmora::err("[root-update] unsafe update script value: " + std::string(fields[i].first));
    const std::string placeholder = "@" + std::to_string(i) + "@";
    const auto at = script.find(placeholder);
    script.replace(at, placeholder.size(), "'" + value + "'");
  }
  return script;
}

}  // namespace service::platform
