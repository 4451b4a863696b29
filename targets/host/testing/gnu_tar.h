// Archives made by GNU tar (installed on the build machine) for tests: real archives in each of
// its formats, and a catalogue of the shapes a resource archive takes when a user packs it with
// GNU tar, including those the device must refuse, with the device's verdict on each.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "toolbox/tar/tar_walk.h"

namespace sim::testing {

// Makes a fresh source folder, lets `populate` fill it, then runs `tar -C SOURCE ARGUMENTS` from
// a scratch folder and returns the bytes of the scratch folder's "out.tar" (so ARGUMENTS name
// the archive "out.tar", e.g. "--format=ustar -cf out.tar ."). Empty when tar fails.
std::string gnu_tar(const std::function<void(const std::filesystem::path& source)>& populate, const std::string& arguments);

// Extracts `archive` with GNU tar into a fresh folder and returns what it holds (folder_tree).
// Empty when tar fails.
std::map<std::string, std::string> gnu_tar_extract(const std::string& archive);

// Every file and folder below `root`: relative path -> content, "/" for folders.
std::map<std::string, std::string> folder_tree(const std::filesystem::path& root);

// A file below `root`, with its folders.
void write_tree_file(const std::filesystem::path& path, const std::string& content);

// The resource folder every shape packs: files in folders, a name longer than a tar header's
// 100-character name field, and the resource manifest naming them ("V:new").
extern const std::string kGnuTarLongName;
const std::map<std::string, std::string>& gnu_tar_files();

struct GnuTarShape {
    const char* what;
    std::string arguments;                                    // GNU tar's, writing out.tar
    std::function<void(const std::filesystem::path&)> add;   // more in the source folder
    std::function<std::string(const std::string&)> edit;      // of the archive GNU tar made
    TarWalkResult verdict;                                    // the device's walk
};

const std::vector<GnuTarShape>& gnu_tar_shapes();
// The archive of one shape; empty when GNU tar failed.
std::string gnu_tar_shape(const GnuTarShape& shape);

}  // namespace sim::testing
