// File-system jobs (`FS`) and the reports on read jobs.
#include "codecs.hpp"

namespace service::ipc::detail {

namespace {

constexpr std::string_view kFsNames[] = {
    "ReadEmptyDirs", "ReadDir",   "RemoveDir",   "RemoveFile",  "CreateDir",  "NewWrite",
    "CancelWrite",   "WriteBlock", "WriteDone",  "WriteError",  "WriteOffset", "CheckDigest",
    "SendConfirm",   "Rename",    "ReadFile",    "CancelRead",  "SendConfirmForRead", "ReadAllFiles"};
constexpr EnumNames kFs{"FS", kFsNames, true};

template <class S, class T>
constexpr Member<S, T> m(std::string_view name, T S::*p, bool text_bytes = false) {
  return Member<S, T>{name, p, text_bytes};
}

// Member tables in declaration order, which is also the written order.
template <class S>
constexpr auto members();
template <>
constexpr auto members<fs::ReadEmptyDirs>() {
  using S = fs::ReadEmptyDirs;
  return std::tuple{m("dir", &S::dir), m("include_hidden", &S::include_hidden)};
}
template <>
constexpr auto members<fs::ReadDir>() {
  using S = fs::ReadDir;
  return std::tuple{m("dir", &S::dir), m("include_hidden", &S::include_hidden)};
}
template <>
constexpr auto members<fs::RemoveDir>() {
  using S = fs::RemoveDir;
  return std::tuple{m("path", &S::path), m("id", &S::id), m("recursive", &S::recursive)};
}
template <>
constexpr auto members<fs::RemoveFile>() {
  using S = fs::RemoveFile;
  return std::tuple{m("path", &S::path), m("id", &S::id), m("file_num", &S::file_num)};
}
template <>
constexpr auto members<fs::CreateDir>() {
  using S = fs::CreateDir;
  return std::tuple{m("path", &S::path), m("id", &S::id)};
}
template <>
constexpr auto members<fs::NewWrite>() {
  using S = fs::NewWrite;
  return std::tuple{m("path", &S::path),   m("id", &S::id),
                    m("file_num", &S::file_num), m("files", &S::files),
                    m("overwrite_detection", &S::overwrite_detection), m("total_size", &S::total_size),
                    m("conn_id", &S::conn_id)};
}
template <>
constexpr auto members<fs::CancelWrite>() {
  return std::tuple{m("id", &fs::CancelWrite::id)};
}
template <>
constexpr auto members<fs::WriteBlock>() {
  using S = fs::WriteBlock;
  return std::tuple{m("id", &S::id), m("file_num", &S::file_num), m("data", &S::data, true),
                    m("compressed", &S::compressed)};
}
template <>
constexpr auto members<fs::WriteDone>() {
  using S = fs::WriteDone;
  return std::tuple{m("id", &S::id), m("file_num", &S::file_num)};
}
template <>
constexpr auto members<fs::WriteError>() {
  using S = fs::WriteError;
  return std::tuple{m("id", &S::id), m("file_num", &S::file_num), m("err", &S::err)};
}
template <>
constexpr auto members<fs::WriteOffset>() {
  using S = fs::WriteOffset;
  return std::tuple{m("id", &S::id), m("file_num", &S::file_num), m("offset_blk", &S::offset_blk)};
}
template <>
constexpr auto members<fs::CheckDigest>() {
  using S = fs::CheckDigest;
  return std::tuple{m("id", &S::id),           m("file_num", &S::file_num),   m("file_size", &S::file_size),
                    m("last_modified", &S::last_modified), m("is_upload", &S::is_upload), m("is_resume", &S::is_resume)};
}
template <>
constexpr auto members<fs::Rename>() {
  using S = fs::Rename;
  return std::tuple{m("id", &S::id), m("path", &S::path), m("new_name", &S::new_name)};
}
template <>
constexpr auto members<fs::ReadFile>() {
  using S = fs::ReadFile;
  return std::tuple{m("path", &S::path),       m("id", &S::id),           m("file_num", &S::file_num),
                    m("include_hidden", &S::include_hidden), m("conn_id", &S::conn_id),
                    m("overwrite_detection", &S::overwrite_detection)};
}
template <>
constexpr auto members<fs::CancelRead>() {
  using S = fs::CancelRead;
  return std::tuple{m("id", &S::id), m("conn_id", &S::conn_id)};
}
template <>
constexpr auto members<fs::SendConfirmForRead>() {
  using S = fs::SendConfirmForRead;
  return std::tuple{m("id", &S::id), m("file_num", &S::file_num), m("skip", &S::skip),
                    m("offset_blk", &S::offset_blk), m("conn_id", &S::conn_id)};
}
template <>
constexpr auto members<fs::ReadAllFiles>() {
  using S = fs::ReadAllFiles;
  return std::tuple{m("path", &S::path), m("id", &S::id), m("include_hidden", &S::include_hidden),
                    m("conn_id", &S::conn_id)};
}
template <>
constexpr auto members<data::ReadJobInitResult>() {
  using S = data::ReadJobInitResult;
  return std::tuple{m("id", &S::id), m("file_num", &S::file_num), m("include_hidden", &S::include_hidden),
                    m("conn_id", &S::conn_id), m("result", &S::result)};
}
template <>
constexpr auto members<data::FileBlockFromCM>() {  // `data` has no JSON form
  using S = data::FileBlockFromCM;
  return std::tuple{m("id", &S::id), m("file_num", &S::file_num), m("compressed", &S::compressed),
                    m("conn_id", &S::conn_id)};
}
template <>
constexpr auto members<data::FileReadDone>() {
  using S = data::FileReadDone;
  return std::tuple{m("id", &S::id), m("file_num", &S::file_num), m("conn_id", &S::conn_id)};
}
template <>
constexpr auto members<data::FileReadError>() {
  using S = data::FileReadError;
  return std::tuple{m("id", &S::id), m("file_num", &S::file_num), m("err", &S::err), m("conn_id", &S::conn_id)};
}
template <>
constexpr auto members<data::FileDigestFromCM>() {
  using S = data::FileDigestFromCM;
  return std::tuple{m("id", &S::id),         m("file_num", &S::file_num), m("last_modified", &S::last_modified),
                    m("file_size", &S::file_size), m("is_resume", &S::is_resume), m("conn_id", &S::conn_id)};
}
template <>
constexpr auto members<data::AllFilesResult>() {
  using S = data::AllFilesResult;
  return std::tuple{m("id", &S::id), m("conn_id", &S::conn_id), m("path", &S::path), m("result", &S::result)};
}

template <class S>
void write_fs_job(json::Writer& w, const S& job) {
  if constexpr (std::is_same_v<S, fs::SendConfirm>) {
    w.bytes(job.bytes);
  } else {
    write_record(w, job, members<S>());
  }
}

template <size_t I>
R<FS> read_fs_job(const Value& v, Ctx ctx) {
  using S = std::variant_alternative_t<I, FS>;
  if constexpr (std::is_same_v<S, fs::SendConfirm>) {
    VELMORA_TRY(velmora::Bytes bytes, read_bytes(v));
    return FS(fs::SendConfirm{std::move(bytes)});
  } else {
    VELMORA_TRY(S job, read_record(v, "struct variant FS::" + std::string(kFsNames[I]), members<S>(), ctx));
    return FS(std::in_place_index<I>, std::move(job));
  }
}

template <size_t... I>
R<FS> read_fs_job_at(size_t index, const Value& v, Ctx ctx, std::index_sequence<I...>) {
  using Reader = R<FS> (*)(const Value&, Ctx);
  static constexpr Reader readers[] = {&read_fs_job<I>...};
  return readers[index](v, ctx);
}

template <class S>
void write_report(json::Writer& w, const S& report) {
  w.key("c");
  write_record(w, report, members<S>());
}

template <class S>
R<Data> read_report(const Content& c, std::string_view expected) {
  VELMORA_TRY(const Value* v, require_content(c));
  VELMORA_TRY(S report, read_record(*v, expected, members<S>(), c.ctx));
  return Data(std::move(report));
}

}  // namespace

void write_fs(json::Writer& w, const FS& job) {
  write_adjacent(w, kFsNames[job.index()], [&](json::Writer& out) {
    out.key("c");
    std::visit([&](const auto& j) { write_fs_job(out, j); }, job);
  });
}

R<FS> read_fs(const Value& v, Ctx ctx) {
  return read_adjacent<FS>(v, kFs, ctx, [](size_t index, const Content& c) -> R<FS> {
    VELMORA_TRY(const Value* content, require_content(c));
    return read_fs_job_at(index, *content, c.ctx, std::make_index_sequence<std::variant_size_v<FS>>{});
  });
}

void write_content(json::Writer& w, const data::FS& m) {
  w.key("c");
  write_fs(w, m.value);
}

R<Data> read_fs_message(const Content& c) {
  VELMORA_TRY(const Value* v, require_content(c));
  VELMORA_TRY(FS job, read_fs(*v, c.ctx));
  return Data(data::FS{std::move(job)});
}

void write_content(json::Writer& w, const data::ReadJobInitResult& m) { write_report(w, m); }
void write_content(json::Writer& w, const data::FileBlockFromCM& m) { write_report(w, m); }
void write_content(json::Writer& w, const data::FileReadDone& m) { write_report(w, m); }
void write_content(json::Writer& w, const data::FileReadError& m) { write_report(w, m); }
void write_content(json::Writer& w, const data::FileDigestFromCM& m) { write_report(w, m); }
void write_content(json::Writer& w, const data::AllFilesResult& m) { write_report(w, m); }

R<Data> read_read_job_init_result(const Content& c) {
  return read_report<data::ReadJobInitResult>(c, "struct variant Data::ReadJobInitResult");
}
R<Data> read_file_block_from_cm(const Content& c) {
  return read_report<data::FileBlockFromCM>(c, "struct variant Data::FileBlockFromCM");
}
R<Data> read_file_read_done(const Content& c) {
  return read_report<data::FileReadDone>(c, "struct variant Data::FileReadDone");
}
R<Data> read_file_read_error(const Content& c) {
  return read_report<data::FileReadError>(c, "struct variant Data::FileReadError");
}
R<Data> read_file_digest_from_cm(const Content& c) {
  return read_report<data::FileDigestFromCM>(c, "struct variant Data::FileDigestFromCM");
}
R<Data> read_all_files_result(const Content& c) {
  return read_report<data::AllFilesResult>(c, "struct variant Data::AllFilesResult");
}

}  // namespace service::ipc::detail
