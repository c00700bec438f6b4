// The list command: what is installed, one line a package folder, and
// which of it a catalogue offers in a higher version.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "dev/catalogue.h"
#include "dev/dev.h"
#include "dev/installed.h"
#include "dev/state.h"
#include "kio/kio.h"

void ListInstalled(Run& run, const std::map<std::string, double>& newer) {
  auto [here, err] = kio::Open(".", "r");
  auto [folders, folders_err] = err ? std::pair<std::vector<Installed>, kio::Error>() : InstalledFolders(here);
  if (!err) err = folders_err;
  if (err) {
    run.Fail();
    std::printf("cannot list : ./\n");
    kio::Cause("list ./", err.message());
    return;
  }
  for (const auto& [name, marker] : folders) {
    // Scripts cut the fields, so a mark of its own would be missed: what a
    // neighbour may have planted is not shown as installed at all.
    if (marker.foreign) {
      kio::Cause("list: ./" + name + "/", "owned by another user, left out");
      continue;
    }
    std::string line = kio::Visible(name) + "\t" + VersionText(marker.version) + "\t" + kio::Visible(marker.release) +
                       "\t" + kio::Visible(marker.download);
    if (auto offer = newer.find(name); offer != newer.end() && offer->second > marker.version) {
      line += "\tupgradable to " + VersionText(offer->second);
    }
    // Last, so that the fields before it keep their places.
    if (IsHeld(here, name).first) line += "\theld";
    std::printf("%s\n", line.c_str());
  }
}

void List(Run& run, const std::string& url) {
  std::map<std::string, double> newer;
  if (!url.empty()) {
    run.URL = url;
    const Catalogue catalogue = ReadCatalogue(run.URL, true);
    if (ShowCatalogueLines(run, catalogue, run.URL)) {
      // What the catalogue offers of each name: its highest version.
      for (const auto& entries : catalogue.entries) {
        for (const pkg_db& e : entries) {
          auto [offer, fresh] = newer.emplace(e.name, e.version);
          if (!fresh && e.version > offer->second) offer->second = e.version;
        }
      }
    }
  }
  ListInstalled(run, newer);
}
