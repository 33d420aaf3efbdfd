// The build's own record of what it compiled and linked, read the same way under every CMake
// generator:
//
//   - the headers: for every object, its source and each file the compiler read for it, from
//     Ninja's dependency log (`ninja -t deps`, both Ninja generators) or from the depfiles the
//     compiler leaves beside the objects (the Makefile generators). Either is what the compiler
//     itself wrote, so every file read is there, whatever its suffix and however its #include
//     was spelled;
//   - the links: for every target, the libraries on its link line and the targets it depends on,
//     from CMake's file API (the codemodel reply, which every generator writes when the query
//     file is in the build folder before CMake runs; the top CMakeLists.txt and scripts/build.sh
//     make it).
//
// A reader that cannot read the record says why; the checks fail then, never skip, so that no
// build passes them by having nothing to show.
#pragma once

#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace buildrecord {

namespace fs = std::filesystem;

// One compiled object: its path as the record names it, and the files read for it as written
// there (the source first). Relative paths count from `base`.
struct RecordedObject {
  std::string object;
  std::vector<std::string> paths;
  fs::path base;
};

inline std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `ninja -t deps` text: an object line ("OBJ: #deps N, ...") and its indented paths.
inline std::vector<RecordedObject> ParseNinjaDeps(const std::string& text, const fs::path& base) {
  std::vector<RecordedObject> out;
  std::istringstream lines(text);
  bool inObject = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      inObject = false;
      continue;
    }
    if (line[0] != ' ') {
      const size_t at = line.find(": #deps ");
      inObject = at != std::string::npos;
      if (inObject) out.push_back({line.substr(0, at), {}, base});
      continue;
    }
    if (!inObject) continue;
    const size_t start = line.find_first_not_of(' ');
    out.back().paths.push_back(line.substr(start));
  }
  return out;
}

// A depfile as the compiler writes it (make's rule syntax): "OBJ: SOURCE HEADER ... \" over
// lines, a space inside a name escaped with a backslash, and phony rules for the headers after
// the first rule, which add nothing.
inline RecordedObject ParseDepfile(const std::string& text, const fs::path& base) {
  RecordedObject o;
  o.base = base;
  std::string word;
  bool haveTarget = false;
  auto flush = [&]() {
    if (word.empty()) return;
    if (!haveTarget) {
      if (word.back() == ':') {
        o.object = word.substr(0, word.size() - 1);
        haveTarget = true;
      }
    } else {
      o.paths.push_back(word);
    }
    word.clear();
  };
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r')) {
      flush();
      i++;
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i++;
      continue;
    }
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == ' ') {
      word += ' ';
      i++;
      continue;
    }
    if (c == '\n') {
      flush();
      if (haveTarget) break;  // the first rule is the object's; the rest are phony
      continue;
    }
    if (c == ' ' || c == '\t') {
      flush();
      continue;
    }
    word += c;
  }
  flush();
  return o;
}

inline std::string RunAndRead(const std::string& cmd, bool* ok) {
  std::string text;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *ok = false;
    return text;
  }
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  *ok = pclose(p) == 0;
  return text;
}

// Every object the build compiled, from whichever record its generator keeps; empty with `why`
// set when there is none.
inline std::vector<RecordedObject> ReadObjects(const fs::path& build, std::string* why) {
  why->clear();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(build, ec)) {
    const std::string name = e.path().filename().string();
    if (name != "build.ninja" && !(name.rfind("build-", 0) == 0 && e.path().extension() == ".ninja"))
      continue;
    bool ok = false;
    const std::string text = RunAndRead("ninja -C '" + build.string() + "' -t deps 2>/dev/null", &ok);
    if (!ok) {
      *why = "ninja -t deps failed in " + build.string();
      return {};
    }
    std::vector<RecordedObject> out = ParseNinjaDeps(text, build);
    if (out.empty()) *why = "the Ninja build in " + build.string() + " has compiled nothing yet";
    return out;
  }
  // The Makefile generators leave each object's depfile (OBJ.d) beside it.
  std::vector<RecordedObject> out;
  for (auto it = fs::recursive_directory_iterator(build, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (!it->is_regular_file() || p.extension() != ".d" || p.stem().extension() != ".o") continue;
    // The compiler ran in the folder that holds the target's CMakeFiles.
    fs::path base = p.parent_path();
    while (!base.empty() && base.filename() != "CMakeFiles" && base != build) base = base.parent_path();
    if (base.filename() == "CMakeFiles") base = base.parent_path();
    RecordedObject o = ParseDepfile(ReadWhole(p), base);
    if (!o.paths.empty()) out.push_back(std::move(o));
  }
  if (out.empty())
    *why = "the build folder " + build.string() +
           " holds no record of what the compiler read (no Ninja log, no depfiles): build it first";
  return out;
}

// One linked target of the file API's codemodel: its name, kind, folder (from the build root),
// the libraries on its link line and the targets it depends on, by name.
struct LinkedTarget {
  std::string name;
  std::string type;
  std::string folder;
  std::string artifact;
  std::vector<std::string> libraries;
  std::vector<std::string> dependencies;
};

inline LinkedTarget TargetOf(const nlohmann::json& t) {
  LinkedTarget out;
  out.name = t.value("name", "");
  out.type = t.value("type", "");
  if (t.contains("paths")) out.folder = t["paths"].value("source", "");
  if (out.folder == ".") out.folder.clear();
  if (t.contains("artifacts") && t["artifacts"].is_array() && !t["artifacts"].empty())
    out.artifact = t["artifacts"][0].value("path", "");
  if (t.contains("link") && t["link"].contains("commandFragments")) {
    for (const auto& f : t["link"]["commandFragments"])
      if (f.value("role", "") == "libraries") out.libraries.push_back(f.value("fragment", ""));
  }
  if (t.contains("dependencies")) {
    for (const auto& d : t["dependencies"]) {
      const std::string id = d.value("id", "");
      out.dependencies.push_back(id.substr(0, id.find("::@")));
    }
  }
  return out;
}

// Every target of every configuration the codemodel reply describes; empty with `why` set when
// the build folder holds no reply.
inline std::vector<LinkedTarget> ReadTargets(const fs::path& build, std::string* why) {
  why->clear();
  const fs::path reply = build / ".cmake/api/v1/reply";
  std::error_code ec;
  fs::path index;
  for (const auto& e : fs::directory_iterator(reply, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("index-", 0) == 0 && e.path().extension() == ".json" &&
        (index.empty() || e.path() > index))
      index = e.path();
  }
  if (index.empty()) {
    *why = "the build folder " + build.string() +
           " holds no CMake file API reply: configure it again (cmake " + build.string() +
           "), which answers the query the first configure wrote";
    return {};
  }
  std::vector<LinkedTarget> out;
  try {
    const nlohmann::json idx = nlohmann::json::parse(ReadWhole(index));
    std::string codemodel;
    for (const auto& o : idx.at("objects"))
      if (o.value("kind", "") == "codemodel") codemodel = o.value("jsonFile", "");
    if (codemodel.empty()) {
      *why = index.string() + " describes no codemodel";
      return {};
    }
    const nlohmann::json cm = nlohmann::json::parse(ReadWhole(reply / codemodel));
    for (const auto& conf : cm.at("configurations"))
      for (const auto& t : conf.at("targets"))
        out.push_back(
            TargetOf(nlohmann::json::parse(ReadWhole(reply / t.at("jsonFile").get<std::string>()))));
  } catch (const std::exception& e) {
    *why = "the CMake file API reply in " + reply.string() + " cannot be read: " + e.what();
    return {};
  }
  if (out.empty()) *why = "the CMake file API reply in " + reply.string() + " names no target";
  return out;
}

// Configures the CMake tree at `source` into `build` with `generator` and the given options (the
// file API's query made first), and builds it; false with what the tools printed in `why`.
inline bool BuildTree(const fs::path& source, const fs::path& build, const std::string& generator,
                      const std::vector<std::string>& options, std::string* why) {
  std::error_code ec;
  fs::remove_all(build, ec);
  fs::create_directories(build / ".cmake/api/v1/query", ec);
  std::ofstream(build / ".cmake/api/v1/query/codemodel-v2").close();
  std::string cmd = "cmake -S '" + source.string() + "' -B '" + build.string() + "' -G '" + generator + "'";
  for (const std::string& o : options) cmd += " '" + o + "'";
  cmd += " 2>&1 && cmake --build '" + build.string() + "' 2>&1";
  bool ok = false;
  *why = RunAndRead(cmd, &ok);
  if (ok) why->clear();
  return ok;
}

// The fixture tree `tree` built into a fresh folder `build` under `generator`, with its planted
// faults or without (its PLANT option), and the compiler's record of what each object read;
// false with the reason in `why`.
inline bool BuildPlantTree(const fs::path& tree, const fs::path& build, const std::string& generator,
                           bool plant, std::vector<RecordedObject>* record, std::string* why) {
  if (!BuildTree(tree, build, generator, {plant ? "-DPLANT=ON" : "-DPLANT=OFF"}, why)) return false;
  *record = ReadObjects(build, why);
  return why->empty();
}

}  // namespace buildrecord
