// The file names a folder sink gives attachments, from the part headers a sender writes
// (filename and name parameters, RFC 2231 continuations and charsets, encoded words) into a
// folder that holds files already. The input is lines: the first byte's low two bits say how
// many of them name files the folder holds; each further line is an attachment's
// Content-Disposition value, or with a leading tab its Content-Type value. Invariants: each name
// is one non-empty path component, not hidden, without control characters, at most 200 bytes
// before its number; the file under it holds that attachment's bytes; no file the folder held
// changed, no temporary file is left, and the commit raises nothing.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "platform/mime/IdAttachmentSink.h"
#include "platform/mime/IdCharsets.h"

using namespace idimap;

namespace {

namespace fs = std::filesystem;

// One folder for the process, emptied after each input and removed at its end.
class ProcessFolder {
 public:
  ProcessFolder() {
    std::string pattern = (fs::temp_directory_path() / "fuzz-names-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  ~ProcessFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

const std::string& Folder() {
  static const ProcessFolder folder;
  return folder.Path();
}

std::map<std::string, std::string> Files() {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(Folder())) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[entry.path().filename().string()] = bytes.str();
  }
  return files;
}

bool IsComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

void CheckName(const std::string& name) {
  FUZZ_CHECK(IsComponent(name));
  FUZZ_CHECK(name[0] != '.');
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);
  }
  FUZZ_CHECK(name.size() <= 200 + 16);  // room for " (N)"
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t existing = data[0] & 3;
  std::vector<std::string> lines;
  const std::string_view text = fuzz::Bytes(data + 1, size - 1);
  for (size_t start = 0; start <= text.size() && lines.size() < 64;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    lines.emplace_back(text.substr(start, lf - start));
    start = lf + 1;
  }

  // The folder's own files, each holding its name.
  for (size_t i = 0; i < existing && i < lines.size(); ++i) {
    if (IsComponent(lines[i]) && lines[i].size() < 255) {
      std::ofstream(Folder() + "/" + lines[i], std::ios::binary) << lines[i];
    }
  }
  const std::map<std::string, std::string> before = Files();

  std::vector<std::string> written;
  {
    TIdAttachmentFolderSink sink(Folder());
    for (size_t i = existing; i < lines.size(); ++i) {
      TIdHeaderList headers(u"=");
      const bool type = !lines[i].empty() && lines[i][0] == '\t';
      headers.Add(String(type ? u"Content-Type=" : u"Content-Disposition=") +
                  DecodeHeaderBytes(type ? lines[i].substr(1) : lines[i]));
      const int ordinal = static_cast<int>(i - existing + 1);
      TIdAttachmentStreamed part(sink, headers, ordinal);
      // The rule is its own fixed point: a safe name stays as it is.
      FUZZ_CHECK(SafeAttachmentFileName(part.SinkName(), ordinal) == part.SinkName());
      const std::string bytes = "attachment " + std::to_string(ordinal);
      part.PrepareTempStream().Write(bytes.data(), bytes.size());
      part.FinishTempStream();
      written.push_back(bytes);
    }
    // Every name fits the file system: Commit raises nothing.
    sink.Commit();
    const std::map<std::string, std::string> after = Files();
    for (const auto& [name, bytes] : before) FUZZ_CHECK(after.at(name) == bytes);
    FUZZ_CHECK(sink.Saved().size() == written.size());
    FUZZ_CHECK(after.size() == before.size() + written.size());
    for (size_t i = 0; i < written.size(); ++i) {
      CheckName(sink.Saved()[i]);
      FUZZ_CHECK(after.at(sink.Saved()[i]) == written[i]);
    }
  }
  for (const auto& entry : fs::directory_iterator(Folder())) fs::remove(entry.path());
  return 0;
}
