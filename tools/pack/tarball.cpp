#include "tarball.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "heatshrink_encoder.h"
#include "microtar.h"
#include "toolbox/tar/tar_walk.h"

namespace tarball {
namespace {

void octal(std::string& block, size_t at, size_t width, uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", int(width - 1), static_cast<unsigned long long>(value));
    std::memcpy(&block[at], text, width - 1);
    block[at + width - 1] = '\0';
}

std::string md5_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace

size_t split_name(const std::string& name) {
    if (name.size() <= kNameField) return 0;
    // The longest prefix that fits, so that the name field keeps as little as it must; a
    // trailing "/" of a folder stays in the name field.
    for (size_t slash = std::min(name.size() - 1, kPrefixField); slash > 0; --slash) {
        if (name[slash] == '/' && name.size() - slash - 1 <= kNameField && name.size() - slash - 1 > 0) return slash;
    }
    return std::string::npos;
}

void seal(std::string& block) {
    std::memset(&block[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    char text[8];
    std::snprintf(text, sizeof text, "%06o", sum);
    std::memcpy(&block[148], text, 7);
}

std::string header(const Member& member) {
    std::string block(512, '\0');
    const size_t prefix = split_name(member.name);
    if (prefix != 0 && prefix != std::string::npos) {
        std::memcpy(&block[345], member.name.data(), prefix);
        std::memcpy(&block[0], member.name.data() + prefix + 1, member.name.size() - prefix - 1);
    } else {
        std::memcpy(&block[0], member.name.data(), std::min(member.name.size(), kNameField));
    }
    octal(block, 100, 8, member.type == '5' ? 0755 : 0644);
    octal(block, 108, 8, 0);
    octal(block, 116, 8, 0);
    octal(block, 124, 12, member.type == '0' ? member.data.size() : 0);
    octal(block, 136, 12, 1704067200);  // 2024-01-01: archives are reproducible
    block[156] = member.type;
    std::memcpy(&block[157], member.linkname.data(), std::min(member.linkname.size(), size_t(100)));
    std::memcpy(&block[257], "ustar", 6);
    std::memcpy(&block[263], "00", 2);
    seal(block);
    return block;
}

std::string build(const std::vector<Member>& members) {
    std::string out;
    for (const Member& m : members) {
        out += header(m);
        if (m.type == '0') {
            out += m.data;
            out.append((512 - m.data.size() % 512) % 512, '\0');
        }
    }
    out.append(1024, '\0');
    out.append((10240 - out.size() % 10240) % 10240, '\0');
    return out;
}

bool collect(const std::filesystem::path& root, std::vector<Member>& members, std::string* error) {
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
        entries.push_back(it->path());
    }
    if (ec) {
        *error = "cannot read '" + root.string() + "': " + ec.message();
        return false;
    }
    // Sorted paths put every folder before what it holds.
    std::sort(entries.begin(), entries.end());
    for (const auto& path : entries) {
        const std::string relative = std::filesystem::relative(path, root).generic_string();
        const auto status = std::filesystem::symlink_status(path, ec);
        Member m;
        if (std::filesystem::is_directory(status)) {
            m.name = relative + "/";
            m.type = '5';
        } else if (std::filesystem::is_regular_file(status)) {
            m.name = relative;
            std::ifstream in(path, std::ios::binary);
            m.data.assign(std::istreambuf_iterator<char>(in), {});
        } else {
            *error = "'" + path.string() + "' is neither a file nor a folder";
            return false;
        }
        if (split_name(m.name) == std::string::npos) {
            *error = "'" + m.name + "' is longer than the " + std::to_string(kNameField) +
                     " characters a tar name field holds and cannot continue in the " + std::to_string(kPrefixField) +
                     "-character prefix field (split at a '/')";
            return false;
        }
        members.push_back(std::move(m));
    }
    return true;
}

std::string resource_manifest(const std::vector<Member>& members, const std::string& version, uint64_t timestamp) {
    std::string text = "V:" + version + "\nT:" + std::to_string(timestamp) + "\n";
    for (const Member& m : members) {
        if (m.type == '5') {
            text += "D:" + m.name.substr(0, m.name.size() - 1) + "\n";
        } else if (m.type == '0') {
            text += "F:" + md5_hex(m.data) + ":" + std::to_string(m.data.size()) + ":" + m.name + "\n";
        }
    }
    return text;
}

namespace {

// The archive in memory as the tar reader's transport.
struct Bytes {
    const std::string* data;
    size_t at;
};

int bytes_read(void* stream, void* out, unsigned size) {
    auto* b = static_cast<Bytes*>(stream);
    if (b->at > b->data->size() || b->data->size() - b->at < size) return MTAR_EREADFAIL;
    b->data->copy(static_cast<char*>(out), size, b->at);
    b->at += size;
    return int(size);
}

int bytes_seek(void* stream, unsigned offset) {
    auto* b = static_cast<Bytes*>(stream);
    if (offset > b->data->size()) return MTAR_ESEEKFAIL;
    b->at = offset;
    return MTAR_ESUCCESS;
}

const mtar_ops_t bytes_ops = {bytes_read, nullptr, bytes_seek, nullptr};

int collect_member(mtar_t* tar, const TarMember* member, void* context) {
    auto* members = static_cast<std::vector<Member>*>(context);
    Member m;
    m.name = member->name;
    m.type = member->kind == TarMemberFile ? '0' : member->kind == TarMemberDirectory ? '5' : char(member->type);
    if (m.type == '5') m.name += "/";
    if (m.type == '0') {
        m.data.resize(member->size);
        for (size_t got = 0; got < m.data.size();) {
            const int n = mtar_read_data(tar, &m.data[got], unsigned(m.data.size() - got));
            if (n <= 0) return 1;
            got += size_t(n);
        }
    }
    members->push_back(std::move(m));
    return 0;
}

}  // namespace

Walked walk(const std::string& archive, TarWalkCallback callback, void* context) {
    Bytes bytes = {&archive, 0};
    mtar_t tar;
    mtar_init(&tar, 'r', &bytes_ops, &bytes);
    auto state = std::make_unique<TarWalk>();
    const TarWalkReport report = tar_walk(state.get(), &tar, archive.size(), callback, context);
    return {report.result, report.offset, report.name};
}

bool parse(const std::string& archive, std::vector<Member>& members) {
    members.clear();
    return walk(archive, collect_member, &members).result == TarWalkOk;
}

std::string check(const std::string& archive) {
    const Walked walked = walk(archive, nullptr, nullptr);
    if (walked.result == TarWalkOk) return "";
    std::string text = tar_walk_result_text(walked.result);
    if (!walked.name.empty()) text += ", member '" + walked.name + "'";
    return text + " (offset " + std::to_string(walked.offset) + ")";
}

std::string container(const std::string& data, uint8_t window_sz2, uint8_t lookahead_sz2) {
    const auto stream =
        heatshrink_encode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), window_sz2, lookahead_sz2);
    std::string out = "HSDS";
    out.push_back(1);
    out.push_back(char(window_sz2));
    out.push_back(char(lookahead_sz2));
    out.append(stream.begin(), stream.end());
    return out;
}

}  // namespace tarball
