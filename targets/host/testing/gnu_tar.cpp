#include "testing/gnu_tar.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>

namespace sim::testing {
namespace {

namespace fs = std::filesystem;

// A scratch folder that goes away with its object.
struct Scratch {
    fs::path path;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "torvane-tar-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

std::string gnu_tar(const std::function<void(const fs::path& source)>& populate, const std::string& arguments) {
    Scratch scratch;
    const fs::path source = scratch.path / "source";
    fs::create_directories(source);
    populate(source);
    const std::string command = "cd " + quoted(scratch.path.string()) + " && tar -C " + quoted(source.string()) + " " +
                                arguments + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return "";
    std::ifstream in(scratch.path / "out.tar", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::string> gnu_tar_extract(const std::string& archive) {
    Scratch scratch;
    fs::create_directories(scratch.path / "x");
    std::ofstream(scratch.path / "in.tar", std::ios::binary) << archive;
    const std::string command = "tar -C " + quoted((scratch.path / "x").string()) + " -xf " +
                                quoted((scratch.path / "in.tar").string()) + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return {};
    return folder_tree(scratch.path / "x");
}

void write_tree_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

const std::string kGnuTarLongName = "ok/" + std::string(60, 'd') + "/" + std::string(60, 'f') + ".txt";

const std::map<std::string, std::string>& gnu_tar_files() {
    static const std::map<std::string, std::string> files = [] {
        std::map<std::string, std::string> f = {{"ok/a.txt", "new a"}, {"ok/deep/b.txt", "new b"}, {kGnuTarLongName, "long"}};
        std::string manifest = "V:new\nT:1700000000\nD:ok\nD:ok/deep\nD:ok/" + std::string(60, 'd') + "\n";
        for (const auto& [name, content] : f) {
            manifest += "F:" + std::string(32, '0') + ":" + std::to_string(content.size()) + ":" + name + "\n";
        }
        f["Manifest"] = manifest;
        return f;
    }();
    return files;
}

const std::vector<GnuTarShape>& gnu_tar_shapes() {
    static const std::vector<GnuTarShape> shapes = [] {
        const std::string all = " -cf out.tar .";
        const std::string listed = " -cf out.tar ok Manifest";
        auto sparse = [](const fs::path& s) {
            write_tree_file(s / "sparse.bin", "x");
            fs::resize_file(s / "sparse.bin", 1 << 20);
        };
        auto big = [](const fs::path& s) { write_tree_file(s / "big.bin", std::string(50000, 'B')); };
        return std::vector<GnuTarShape>{
            {"a folder packed as '.' (members ./, ./ok/, ...)", all, nullptr, nullptr, TarWalkOk},
            {"ustar: long names continued in the prefix field", "--format=ustar" + all, nullptr, nullptr, TarWalkOk},
            {"gnu: long names in 'L' records", "--format=gnu" + listed, nullptr, nullptr, TarWalkOk},
            {"oldgnu: long names in 'L' records", "--format=oldgnu" + listed, nullptr, nullptr, TarWalkOk},
            {"posix: long names in pax records, a global header", "--format=posix --pax-option=comment=hi" + listed,
             nullptr, nullptr, TarWalkOk},
            {"gnu: uid, gid and a time before 1970 in base 256",
             "--format=gnu --owner=big:3000000 --group=big:3000000 --mtime=1960-01-01" + listed, nullptr, nullptr,
             TarWalkOk},
            {"posix: uid and gid in pax records", "--format=posix --owner=big:3000000 --group=big:3000000" + listed,
             nullptr, nullptr, TarWalkOk},
            {"files named without their folders' members", " -cf out.tar ok/a.txt ok/deep/b.txt '" + kGnuTarLongName + "' Manifest",
             nullptr, nullptr, TarWalkOk},
            {"a hard link", all, [](const fs::path& s) { fs::create_hard_link(s / "ok/a.txt", s / "ok/same.txt"); },
             nullptr, TarWalkHardLink},
            {"a gnu sparse member ('S')", "--format=gnu --sparse" + all, sparse, nullptr, TarWalkSparse},
            {"a pax sparse member (GNU.sparse records)", "--format=posix --sparse" + all, sparse, nullptr, TarWalkSparse},
            {"a name the card cannot hold (':')", all, [](const fs::path& s) { write_tree_file(s / "ok/a:b.txt", "x"); },
             nullptr, TarWalkBadName},
            {"a name the card would change (trailing dot)", all,
             [](const fs::path& s) { write_tree_file(s / "ok/dot.", "x"); }, nullptr, TarWalkBadName},
            {"a name longer than 1023 bytes", all,
             [](const fs::path& s) {
                 fs::path deep = s / "ok";
                 for (int i = 0; i < 5; ++i) deep /= std::string(220, char('p' + i));
                 write_tree_file(deep / "x.txt", "x");
             },
             nullptr, TarWalkNameTooLong},
            {"an archive cut inside a member's data", all, big,
             [](const std::string& a) { return a.substr(0, a.find("big.bin") + 512 + 1000); }, TarWalkTruncated},
            {"the second volume of a multi-volume archive", "-c -M -L 20 -f v1.tar -f out.tar -f v3.tar -f v4.tar .", big,
             nullptr, TarWalkUnsupportedType},
            {"a text file", all, nullptr,
             [](const std::string&) {
                 std::string text;
                 while (text.size() < 2000) text += "not a tar archive\n";
                 return text;
             },
             TarWalkBadChecksum},
        };
    }();
    return shapes;
}

std::string gnu_tar_shape(const GnuTarShape& shape) {
    std::string archive = gnu_tar(
        [&](const fs::path& source) {
            for (const auto& [name, content] : gnu_tar_files()) write_tree_file(source / name, content);
            if (shape.add) shape.add(source);
        },
        shape.arguments + " < /dev/null");
    if (!archive.empty() && shape.edit) archive = shape.edit(archive);
    return archive;
}

std::map<std::string, std::string> folder_tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = fs::relative(it->path(), root).generic_string();
        if (it->is_directory()) {
            files[name] = "/";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            files[name] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return files;
}

}  // namespace sim::testing
