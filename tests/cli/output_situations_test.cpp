// How the converters put an output in place, in the situations where a
// rename over the target would change what the user's file is: each run is
// checked against the bytes the tool writes to a fresh name, and the target
// by stat (inode, links, owner, mode) and its extended attributes after.
// Rows that need another user run the tool as nobody through setpriv, and
// need root for that; rows that need a mount need root and mount(8).
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "run_tool.h"
#include "test_util.h"

namespace {

const std::string kNoOutput = "Output file cannot be written to!\n";
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::string bytesOf(const std::string &path) {
  const auto b = kt::readFile(path);
  return {b.begin(), b.end()};
}

void putBytes(const std::string &path, const std::string &s) { kt::writeFile(path, {s.begin(), s.end()}); }

using Xattrs = std::map<std::string, std::string>;

Xattrs xattrsOf(const std::string &path) {
  Xattrs out;
  char names[65536];
  const ssize_t len = listxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < len;) {
    const std::string name = names + at;
    at += static_cast<ssize_t>(name.size()) + 1;
    char value[65536];
    const ssize_t v = getxattr(path.c_str(), name.c_str(), value, sizeof value);
    out[name] = v < 0 ? "<unreadable>" : std::string(value, static_cast<size_t>(v));
  }
  return out;
}

// What identifies a file beyond its bytes.
struct Look {
  bool exists = false;
  ino_t ino = 0;
  nlink_t links = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  Xattrs xattrs;
  std::string bytes;
};

Look look(const std::string &path) {
  Look l;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return l;
  l = {true, st.st_ino, st.st_nlink, st.st_uid, st.st_gid, st.st_mode & 07777, xattrsOf(path),
       bytesOf(path)};
  return l;
}

bool run(const std::vector<std::string> &argv) {
  const kt::RunResult r = kt::runTool(argv[0], {argv.begin() + 1, argv.end()});
  return r.status == 0;
}

// A mount that is undone when the case ends, before its directory goes.
class Mount {
 public:
  bool tmpfs(const std::string &dir, const std::string &size) {
    return done(run({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir}), dir);
  }
  bool bind(const std::string &from, const std::string &onto) {
    return done(run({"/usr/bin/mount", "--bind", from, onto}), onto);
  }
  ~Mount() {
    for (auto it = points_.rbegin(); it != points_.rend(); ++it) run({"/usr/bin/umount", *it});
  }

 private:
  bool done(bool ok, const std::string &point) {
    if (ok) points_.push_back(point);
    return ok;
  }
  std::vector<std::string> points_;
};

// An access ACL granting nobody read access, as setfacl would store it.
std::string aclGrantingNobody() {
  std::string v;
  auto u16 = [&](unsigned x) { v += char(x & 0xFF), v += char(x >> 8); };
  auto u32 = [&](uint32_t x) { u16(x & 0xFFFF), u16(x >> 16); };
  auto entry = [&](unsigned tag, unsigned perm, uint32_t id) { u16(tag), u16(perm), u32(id); };
  u32(2);  // POSIX_ACL_XATTR_VERSION
  entry(0x01, 6, ~0u);     // user::rw-
  entry(0x02, 4, kNobody); // user:nobody:r--
  entry(0x04, 4, ~0u);     // group::r--
  entry(0x10, 4, ~0u);     // mask::r--
  entry(0x20, 4, ~0u);     // other::r--
  return v;
}

struct Job {
  const char *name;
  const char *tool;
  const char *input;
  std::vector<std::string> tail;
  std::string out;  // what the tool prints on standard output
};

constexpr int kSide = 128;  // noise enough that the output outgrows the small disks below

std::string extracting() {
  return "Extracting from (0, 0), size is " + std::to_string(kSide) + "x" + std::to_string(kSide) + "\n";
}

const Job kJobs[] = {
    {"unchunk", TOOL_UNCHUNK, "photo.kro2", {}, ""},
    {"cutout", TOOL_CUTOUT, "photo.kro2", {"0", "0", std::to_string(kSide), std::to_string(kSide)},
     extracting()},
    {"enchunk", TOOL_ENCHUNK, "photo.png", {"16", "2"}, ""},
    {"plainout", TOOL_PLAINOUT, "photo.kro", {}, ""},
};

void makeInputs(const std::string &dir) {
  const kt::Image im = kt::makeTrueColor(kSide, kSide, true, 11);
  const std::pair<const char *, int> files[] = {{"photo.kro2", 0}, {"photo.png", 1}, {"photo.kro", 2}};
  for (const auto &[name, kind] : files) {
    FILE *f = fopen((dir + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (kind == 0) kroImageKro2(im.get(), f, 16, KRO2_FMT_COMPRESSED);
    if (kind == 1) kroImagePng(im.get(), f);
    if (kind == 2) kroImageKro(im.get(), f);
    ASSERT_EQ(fclose(f), 0);
    ASSERT_EQ(chmod((dir + "/" + name).c_str(), 0644), 0);
  }
}

// What one row sets up, and where to look afterwards.
struct Case {
  std::string dir;            // the tool's working directory, also TMPDIR's parent
  std::string arg;            // the output operand
  std::string watch;          // the file the write lands on
  std::vector<std::string> sameFile;  // other names of that file (links, a bind mount's source)
  bool asNobody = false;
  long long maxFileBytes = -1;
  std::string skip;           // set when the case cannot be made here
  Mount mounts;
};

enum class Inode { Same, Any };

struct Situation {
  const char *name;
  std::function<void(Case &)> setup;
  bool works;   // status 0 and the new content, or status 1 and nothing changed
  Inode inode;  // on success: kept, or free to change (a rename)
};

void PrintTo(const Job &job, std::ostream *os) { *os << job.name; }
void PrintTo(const Situation &s, std::ostream *os) { *os << s.name; }

std::string at(const Case &c, const std::string &name) { return c.dir + "/" + name; }

void oldFile(const std::string &path, uid_t uid = 0, gid_t gid = 0, mode_t mode = 0644) {
  putBytes(path, "old content\n");
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

bool root() { return geteuid() == 0; }

const Situation kSituations[] = {
    {"dangling_link_is_followed",
     [](Case &c) {
       ASSERT_EQ(symlink("newt", at(c, "OUT").c_str()), 0);
       c.arg = "OUT";
       c.watch = at(c, "newt");
     },
     true, Inode::Any},
    {"dangling_link_into_missing_directory",
     [](Case &c) {
       ASSERT_EQ(symlink("nowhere/deeper", at(c, "OUT").c_str()), 0);
       c.arg = "OUT";
       c.watch = at(c, "nowhere/deeper");
     },
     false, Inode::Same},
    {"second_hard_link",
     [](Case &c) {
       oldFile(at(c, "OUT"));
       ASSERT_EQ(link(at(c, "OUT").c_str(), at(c, "other").c_str()), 0);
       c.arg = "OUT";
       c.watch = at(c, "OUT");
       c.sameFile = {at(c, "other")};
     },
     true, Inode::Same},
    {"other_users_file_in_sticky_directory",
     [](Case &c) {
       if (!root()) return void(c.skip = "needs root to run as nobody");
       ASSERT_EQ(mkdir(at(c, "shared").c_str(), 0), 0);
       ASSERT_EQ(chmod(at(c, "shared").c_str(), 01777), 0);
       oldFile(at(c, "shared/OUT"), 0, 0, 0666);
       c.arg = "shared/OUT";
       c.watch = at(c, "shared/OUT");
       c.asNobody = true;
     },
     true, Inode::Same},
    {"other_users_file_in_open_directory",
     [](Case &c) {
       if (!root()) return void(c.skip = "needs root to run as nobody");
       ASSERT_EQ(mkdir(at(c, "open").c_str(), 0), 0);
       ASSERT_EQ(chmod(at(c, "open").c_str(), 0777), 0);
       oldFile(at(c, "open/OUT"), 0, 0, 0666);
       c.arg = "open/OUT";
       c.watch = at(c, "open/OUT");
       c.asNobody = true;
     },
     true, Inode::Same},
    {"bind_mounted_file",
     [](Case &c) {
       if (!root()) return void(c.skip = "needs root to mount");
       ASSERT_EQ(mkdir(at(c, "elsewhere").c_str(), 0755), 0);
       oldFile(at(c, "elsewhere/real"));
       oldFile(at(c, "OUT"));
       if (!c.mounts.bind(at(c, "elsewhere/real"), at(c, "OUT")))
         return void(c.skip = "mount --bind is not permitted here");
       c.arg = "OUT";
       c.watch = at(c, "OUT");
       c.sameFile = {at(c, "elsewhere/real")};
     },
     true, Inode::Same},
    {"setuid_setgid_file_of_another_user_as_root",
     [](Case &c) {
       if (!root()) return void(c.skip = "needs root");
       oldFile(at(c, "OUT"), kNobody, kNogroup, 06755);
       c.arg = "OUT";
       c.watch = at(c, "OUT");
     },
     true, Inode::Any},
    {"extended_attributes_and_acl",
     [](Case &c) {
       oldFile(at(c, "OUT"));
       const std::string path = at(c, "OUT"), acl = aclGrantingNobody();
       if (setxattr(path.c_str(), "user.origin", "camera", 6, 0) != 0)
         return void(c.skip = std::string("no user xattrs here: ") + strerror(errno));
       ASSERT_EQ(setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
           << strerror(errno);
       c.arg = "OUT";
       c.watch = path;
     },
     true, Inode::Same},
    {"directory_not_writable_file_writable",
     [](Case &c) {
       if (!root()) return void(c.skip = "needs root to run as nobody");
       ASSERT_EQ(mkdir(at(c, "locked").c_str(), 0755), 0);
       oldFile(at(c, "locked/OUT"), kNobody, kNogroup, 0644);
       c.arg = "locked/OUT";
       c.watch = at(c, "locked/OUT");
       c.asNobody = true;
     },
     true, Inode::Same},
    {"write_only_file_in_unwritable_directory",
     [](Case &c) {
       // Nothing of the old content can be kept aside: written as "wb" would.
       if (!root()) return void(c.skip = "needs root to run as nobody");
       ASSERT_EQ(mkdir(at(c, "locked").c_str(), 0755), 0);
       oldFile(at(c, "locked/OUT"), kNobody, kNogroup, 0200);
       c.arg = "locked/OUT";
       c.watch = at(c, "locked/OUT");
       c.asNobody = true;
     },
     true, Inode::Same},
    {"same_path_as_input",
     [](Case &c) {
       c.arg = "SAME";  // the job's input is copied here by the test
       c.watch = at(c, "SAME");
     },
     true, Inode::Any},
    {"same_path_as_input_with_second_link",
     [](Case &c) {
       c.arg = "SAME";
       c.watch = at(c, "SAME");
       c.sameFile = {at(c, "SAME.link")};
     },
     true, Inode::Same},
    {"file_size_limit_while_writing_temporary",
     [](Case &c) {
       oldFile(at(c, "OUT"));
       c.arg = "OUT";
       c.watch = at(c, "OUT");
       c.maxFileBytes = 1000;
     },
     false, Inode::Same},
    {"full_disk_while_writing_temporary",
     [](Case &c) {
       if (!root()) return void(c.skip = "needs root to mount");
       ASSERT_EQ(mkdir(at(c, "small").c_str(), 0755), 0);
       if (!c.mounts.tmpfs(at(c, "small"), "16k")) return void(c.skip = "mount -t tmpfs is not permitted here");
       oldFile(at(c, "small/OUT"));
       c.arg = "small/OUT";
       c.watch = at(c, "small/OUT");
     },
     false, Inode::Same},
    {"full_disk_while_copying_in_place",
     [](Case &c) {
       // Temporary files go to TMPDIR, on another disk; the copy into
       // the file itself then finds the disk full.
       if (!root()) return void(c.skip = "needs root to mount and run as nobody");
       ASSERT_EQ(mkdir(at(c, "small").c_str(), 0755), 0);
       if (!c.mounts.tmpfs(at(c, "small"), "16k")) return void(c.skip = "mount -t tmpfs is not permitted here");
       ASSERT_EQ(chmod(at(c, "small").c_str(), 0755), 0);
       oldFile(at(c, "small/OUT"), kNobody, kNogroup, 0644);
       c.arg = "small/OUT";
       c.watch = at(c, "small/OUT");
       c.asNobody = true;
     },
     false, Inode::Same},
};

kt::RunResult runJob(const Job &job, const Case &c, const std::string &out) {
  std::vector<std::string> args;
  std::string program = "/usr/bin/env";
  if (c.asNobody) {
    program = "/usr/bin/setpriv";
    args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/env"};
  }
  args.push_back("TMPDIR=" + c.dir + "/tmp");
  args.push_back(job.tool);
  args.push_back(job.input);
  args.push_back(out);
  args.insert(args.end(), job.tail.begin(), job.tail.end());
  kt::RunOptions opt;
  opt.cwd = c.dir;
  opt.umask = 022;
  opt.maxFileBytes = c.maxFileBytes;
  return kt::runTool(program, args, opt);
}

// Names in the case's directories, mounts and TMPDIR included: a temporary
// file left behind shows here.
std::set<std::string> namesIn(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &[name, what] : kt::snapshot(dir)) names.insert(name);
  return names;
}

class Situations : public ::testing::TestWithParam<std::tuple<Job, Situation>> {};

TEST_P(Situations, TargetKeepsItsIdentity) {
  const auto &[job, s] = GetParam();
  const kt::TempDir top;
  Case c;
  c.dir = top.path();
  ASSERT_EQ(chmod(c.dir.c_str(), 0755), 0);  // nobody walks in to read the input
  ASSERT_NO_FATAL_FAILURE(makeInputs(c.dir));
  ASSERT_EQ(mkdir((c.dir + "/tmp").c_str(), 0), 0);
  ASSERT_EQ(chmod((c.dir + "/tmp").c_str(), 01777), 0);

  // The bytes this job writes to a fresh name, to compare the real run with.
  const kt::RunResult ref = runJob(job, c, "reference.out");
  ASSERT_EQ(ref.status, 0) << ref;
  const std::string want = bytesOf(at(c, "reference.out"));
  ASSERT_EQ(unlink(at(c, "reference.out").c_str()), 0);
  ASSERT_GT(want.size(), 2u * 16384) << "the small disks must overflow";

  ASSERT_NO_FATAL_FAILURE(s.setup(c));
  if (!c.skip.empty()) GTEST_SKIP() << c.skip;
  if (c.asNobody) {
    // Every directory on the way to the tools and the inputs must be open
    // to others, which a checkout in a private home directory is not.
    const long long limit = std::exchange(c.maxFileBytes, -1);
    const kt::RunResult probe = runJob(job, c, c.dir + "/tmp/probe.out");
    c.maxFileBytes = limit;
    if (probe.status != 0) GTEST_SKIP() << "nobody cannot run the tool here: " << probe.err;
    ASSERT_EQ(unlink((c.dir + "/tmp/probe.out").c_str()), 0);
  }
  if (c.arg == "SAME") {
    putBytes(at(c, "SAME"), bytesOf(at(c, job.input)));
    for (const std::string &other : c.sameFile) ASSERT_EQ(link(at(c, "SAME").c_str(), other.c_str()), 0);
  }
  const Look before = look(c.watch);
  const std::string input = bytesOf(at(c, job.input));
  struct stat argBefore;
  ASSERT_EQ(lstat(at(c, c.arg).c_str(), &argBefore) == 0, true);
  const std::set<std::string> namesBefore = namesIn(c.dir);

  const kt::RunResult r = c.arg == "SAME" ? [&] {
    Job same = job;
    same.input = "SAME";
    return runJob(same, c, "SAME");
  }() : runJob(job, c, c.arg);
  EXPECT_EQ(r.out, job.out);
  EXPECT_EQ(r.err, s.works ? "" : kNoOutput);
  EXPECT_EQ(r.status, s.works ? 0 : 1);

  const Look after = look(c.watch);
  if (s.works) {
    ASSERT_TRUE(after.exists);
    EXPECT_TRUE(after.bytes == want) << "content differs from the reference run";
  } else {
    EXPECT_EQ(after.exists, before.exists);
    EXPECT_TRUE(after.bytes == before.bytes) << "target changed by a failed run";
  }
  if (before.exists) {
    if (!s.works || s.inode == Inode::Same) {
      EXPECT_EQ(after.ino, before.ino);
    }
    EXPECT_EQ(after.links, before.links);
    EXPECT_EQ(after.uid, before.uid);
    EXPECT_EQ(after.gid, before.gid);
    EXPECT_EQ(after.mode, before.mode) << std::oct << after.mode << " vs " << before.mode;
    EXPECT_EQ(after.xattrs, before.xattrs);
  } else if (s.works) {
    EXPECT_EQ(after.uid, c.asNobody ? kNobody : geteuid());
    EXPECT_EQ(after.mode, 0644u);
  }
  for (const std::string &other : c.sameFile) {
    const Look o = look(other);
    EXPECT_EQ(o.ino, after.ino) << other;
    EXPECT_TRUE(o.bytes == after.bytes) << other;
  }
  // The operand is what it was (a link stays a link), the input too unless
  // it is the output, and nothing was left beside or in TMPDIR.
  struct stat argAfter;
  ASSERT_EQ(lstat(at(c, c.arg).c_str(), &argAfter), 0);
  EXPECT_EQ(S_ISLNK(argAfter.st_mode), S_ISLNK(argBefore.st_mode));
  EXPECT_TRUE(bytesOf(at(c, job.input)) == input);
  std::set<std::string> namesWant = namesBefore;
  if (s.works && !before.exists) namesWant.insert(c.watch.substr(c.dir.size() + 1));
  EXPECT_EQ(namesIn(c.dir), namesWant);
}

INSTANTIATE_TEST_SUITE_P(
    Converters, Situations,
    ::testing::Combine(::testing::ValuesIn(kJobs), ::testing::ValuesIn(kSituations)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// Input damaged late (and earlier) in every output situation: the tool
// reads its input in the writer's one pass, so the damage is met after the
// output was opened, or not at all when the output fails first. Either way
// the run must end as a check of the whole input in the decoding call
// would have it: status 1, the input's message, the target and the input
// as they were, nothing left behind.
struct Damage {
  const char *name;
  // Damages the job's input file (bytes as written by makeInputs).
  std::function<void(const Job &job, std::string *bytes)> apply;
};

// Byte k of the n-th of the file's chunks (KRO2), from the index.
size_t kro2Chunk(const std::string &b, size_t n) {
  const auto u64 = [&](size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
    return v;
  };
  return static_cast<size_t>(u64(36 + 16 * n));  // truecolour: no palette before the index
}
constexpr size_t kChunks = (kSide / 16) * (kSide / 16);

void damageAt(const Job &job, std::string *b, double where) {
  const std::string input = job.input;
  if (input == "photo.kro2") {
    // The chunk's zstd frame no longer starts with its magic number.
    const auto n = static_cast<size_t>(where * (kChunks - 1));
    (*b)[kro2Chunk(*b, n)] ^= 0x5A;
  } else if (input == "photo.png") {
    // A byte of image data: its chunk's CRC no longer matches. The last
    // 12 bytes are IEND, the 4 before them the last IDAT's CRC.
    const size_t first = 33 + 8 + 10, last = b->size() - 12 - 4 - 1;
    (*b)[first + static_cast<size_t>(where * static_cast<double>(last - first))] ^= 0x5A;
  } else {
    // A pixel's alpha byte past 127.
    const size_t pixels = static_cast<size_t>(kSide) * kSide, k = static_cast<size_t>(where * (pixels - 1));
    (*b)[b->size() - 4 * (pixels - k)] = static_cast<char>(0xFF);
  }
}

const Damage kDamages[] = {
    {"at_the_end", [](const Job &job, std::string *b) { damageAt(job, b, 1.0); }},
    {"near_the_end", [](const Job &job, std::string *b) { damageAt(job, b, 0.9); }},
    {"half_way", [](const Job &job, std::string *b) { damageAt(job, b, 0.5); }},
    {"at_the_start", [](const Job &job, std::string *b) { damageAt(job, b, 0.0); }},
    {"lying_summary",
     [](const Job &job, std::string *b) {
       // KRO2 only: the last chunk's summary says opaque, of a chunk with
       // translucent pixels; trusted, it would cost them their alpha.
       if (std::string(job.input) != "photo.kro2") return damageAt(job, b, 1.0);
       const size_t at = 36 + 16 * (kChunks - 1) + 12;
       ASSERT_EQ(static_cast<unsigned char>((*b)[at]) & 0x40, 0) << "the picture must be translucent";
       (*b)[at] = static_cast<char>(0xC0), (*b)[at + 1] = (*b)[at + 2] = (*b)[at + 3] = 0;
     }},
};

std::string inputMessage(const Job &job) {
  const std::string input = job.input;
  const char *format = input == "photo.kro2" ? "KRO2" : input == "photo.png" ? "PNG" : "KRO";
  return std::string("Input is not in ") + format + " format!\n";
}

void PrintTo(const Damage &d, std::ostream *os) { *os << d.name; }

class DamagedInputs : public ::testing::TestWithParam<std::tuple<Job, Situation, Damage>> {};

TEST_P(DamagedInputs, GetTheInputsMessageAndChangeNothing) {
  const auto &[job, s, damage] = GetParam();
  const kt::TempDir top;
  Case c;
  c.dir = top.path();
  ASSERT_EQ(chmod(c.dir.c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(makeInputs(c.dir));
  ASSERT_EQ(mkdir((c.dir + "/tmp").c_str(), 0), 0);
  ASSERT_EQ(chmod((c.dir + "/tmp").c_str(), 01777), 0);
  std::string input = bytesOf(at(c, job.input));
  damage.apply(job, &input);
  putBytes(at(c, job.input), input);

  ASSERT_NO_FATAL_FAILURE(s.setup(c));
  if (!c.skip.empty()) GTEST_SKIP() << c.skip;
  if (c.asNobody) {
    // Nobody must reach the tools and inputs: probed with the good input.
    Case probeCase = c;
    probeCase.maxFileBytes = -1;
    const kt::RunResult probe = runJob(job, probeCase, c.dir + "/tmp/probe.out");
    if (probe.err != inputMessage(job)) GTEST_SKIP() << "nobody cannot run the tool here: " << probe.err;
    unlink((c.dir + "/tmp/probe.out").c_str());
  }
  if (c.arg == "SAME") {
    putBytes(at(c, "SAME"), input);
    for (const std::string &other : c.sameFile) ASSERT_EQ(link(at(c, "SAME").c_str(), other.c_str()), 0);
  }
  const Look before = look(c.watch);
  const std::set<std::string> namesBefore = namesIn(c.dir);

  Job run = job;
  if (c.arg == "SAME") run.input = "SAME";
  const kt::RunResult r = runJob(run, c, c.arg);
  EXPECT_EQ(r.out, job.out);
  EXPECT_EQ(r.err, inputMessage(job));
  EXPECT_EQ(r.status, 1);

  const Look after = look(c.watch);
  EXPECT_EQ(after.exists, before.exists);
  EXPECT_TRUE(after.bytes == before.bytes) << "target changed by a failed run";
  EXPECT_EQ(after.ino, before.ino);
  EXPECT_EQ(after.mode, before.mode);
  EXPECT_TRUE(bytesOf(at(c, job.input)) == input);
  EXPECT_EQ(namesIn(c.dir), namesBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Converters, DamagedInputs,
    ::testing::Combine(::testing::ValuesIn(kJobs), ::testing::ValuesIn(kSituations), ::testing::ValuesIn(kDamages)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name + "_" +
             std::get<2>(info.param).name;
    });

}  // namespace
