// The disk section: the throughput section again on an ext4 image on a
// loop device, mounted in the benchmark's own mount namespace.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helpers.h"
#include "pipeline.h"

using namespace bench;

void diskSection(Bench& b) {
  // The image lives on the disk beside the programs; the mount is seen
  // only in this benchmark's mount namespace.
  std::string image = b.opt.binDir + "/bench-ext4.img";
  std::string mnt = "/tmp/vigilog-disk";
  std::string saved = b.dir;
  Table t("Throughput on ext4 (an image on a loop device)");
  mkdir(mnt.c_str(), 0755);
  progress("disk: making %s", image.c_str());
  unlink(image.c_str());
  bool ok = runProgram({"truncate", "-s", "4G", image}) == 0 &&
            runProgram({"mkfs.ext4", "-q", "-F", image}) == 0 &&
            runProgram({"mount", "-o", "loop", image, mnt}) == 0;
  if (!ok) {
    t.note("not run: cannot make or mount an ext4 image (mkfs.ext4, mount -o loop; root needed)");
    b.tables.push_back(t);
    unlink(image.c_str());
    return;
  }
  // Every figure the throughput section gives goes to the disk's, and
  // the tmpfs figures stay as they were.
  Figures keep = b.fig;
  b.dir = mnt + "/bench";
  b.where = "ext4 on a loop device";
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
  b.fig.diskOurs = disk.oursBlock;
  b.fig.diskPipe = disk.pipeBlock;
  b.fig.diskWriter = disk.writerBlock;
  b.fig.diskBare = disk.bareBlock;
  if (b.fig.ks.empty()) b.fig.ks = disk.ks;
  b.dir = saved;
  b.where = "tmpfs";
  b.grepFile = true;
  umount2(mnt.c_str(), MNT_DETACH);
  unlink(image.c_str());
}
