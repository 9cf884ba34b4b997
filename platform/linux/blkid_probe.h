// libblkid probes as owned objects, and the superblock probing that both
// the detection of volumes and the reading of partitions use.
#pragma once

#include <blkid/blkid.h>

#include <memory>
#include <string>
#include <type_traits>

struct ProbeDeleter {
  void operator()(blkid_probe Probe) const { blkid_free_probe(Probe); }
};
using UniqueProbe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeDeleter>;

// A value the last probe found ("TYPE", "LABEL", ...); empty when none.
std::string ProbeValue(blkid_probe Probe, const char* Name);

// Looks for one file system on what Probe is set to. Success with Type,
// Label and Version (empty where it names none); UnrecognizedVolume when
// none or more than one is found; NotReady when the probe fails.
uint32_t ProbeSuperblock(blkid_probe Probe, std::string& Type, std::string& Label,
                         std::string& Version);
