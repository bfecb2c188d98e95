// The disk section: the throughput section again on ext4, xfs and btrfs,
// each an image on a loop device, mounted in the benchmark's own mount
// namespace.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helpers.h"
#include "pipeline.h"

using namespace bench;

namespace {

struct DiskFs {
  const char* name;
  std::vector<std::string> mkfs;  // the image's path follows
};

// The throughput section on one filesystem; its figures go to the
// disk's, and the tmpfs figures stay as they were.
void onFilesystem(Bench& b, const DiskFs& fs) {
  // The image lives on the disk beside the programs; the mount is seen
  // only in this benchmark's mount namespace.
  std::string image = b.opt.binDir + "/bench-" + fs.name + ".img";
  std::string mnt = std::string("/tmp/vigilog-disk-") + fs.name;
  mkdir(mnt.c_str(), 0755);
  progress("disk: making %s", image.c_str());
  unlink(image.c_str());
  std::vector<std::string> mkfs = fs.mkfs;
  mkfs.push_back(image);
  bool ok = runProgram({"truncate", "-s", "4G", image}) == 0 && runProgram(mkfs) == 0 &&
            runProgram({"mount", "-o", "loop", image, mnt}) == 0;
  if (!ok) {
    Table t(std::string("Throughput (") + fs.name + " on a loop device)");
    t.note("not run: cannot make or mount the " + std::string(fs.name) + " image (" + mkfs[0] +
           ", mount -o loop; root needed; tools/setup-deps bench installs the tools)");
    b.tables.push_back(t);
    unlink(image.c_str());
    return;
  }
  std::string saved = b.dir;
  Figures keep = b.fig;
  b.dir = mnt + "/bench";
  b.where = std::string(fs.name) + " on a loop device";
  b.grepFile = false;
  mkdir(b.dir.c_str(), 0755);
  b.fig.ks.clear();
  b.fig.oursBlock.clear();
  b.fig.pipeBlock.clear();
  b.fig.writerBlock.clear();
  b.fig.bareBlock.clear();
  b.fig.oursLine.clear();
  b.fig.writerLines.clear();
  throughputSection(b);
  Figures disk = b.fig;
  b.fig = keep;
  b.fig.disks.push_back(DiskFigures{fs.name, disk.ks, disk.oursBlock, disk.pipeBlock,
                                    disk.writerBlock, disk.bareBlock, disk.oursLine,
                                    disk.writerLines});
  if (b.fig.ks.empty()) b.fig.ks = disk.ks;
  b.dir = saved;
  mkdir(b.dir.c_str(), 0755);  // the sections after this one may not have made it
  b.where = "tmpfs";
  b.grepFile = true;
  umount2(mnt.c_str(), MNT_DETACH);
  unlink(image.c_str());
}

}  // namespace

void diskSection(Bench& b) {
  const DiskFs filesystems[] = {
      {"ext4", {"mkfs.ext4", "-q", "-F"}},
      {"xfs", {"mkfs.xfs", "-q", "-f"}},
      {"btrfs", {"mkfs.btrfs", "-q", "-f"}},
  };
  for (const DiskFs& fs : filesystems)
    if (("," + b.opt.disks + ",").find(std::string(",") + fs.name + ",") != std::string::npos)
      onFilesystem(b, fs);
}
