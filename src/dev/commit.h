// commit: the steps that put a new tree in place as a package folder, from
// the rename that puts it under its name to the last of those after it (the
// version it replaced kept, the records, the history's line, the package
// file kept out of .state/fetch/). A journal written before that rename and
// removed after the last step tells the next run that a kill came between
// them; that run finishes what is left before it does anything else.
#pragma once

#include <string>

#include "dev/dev.h"
#include "dev/state.h"
#include "kio/kio.h"

// What a journal records of one change under way.
struct Commit {
  // The history's line once the change is done (result "ok"); `change.to`
  // is the version of the tree that takes the folder `change.name`.
  Change change;
  // The scratch folder of the unpack, below the program's folder, and the
  // tree's place in it: after an exchange, the version replaced lies there
  // until it is kept; the new tree's record lies beside it until placed.
  std::string scratch, top;
  // The package file in .state/fetch/ that is kept as ./FILE at the end;
  // empty when there is none.
  std::string fetched;
};

// The journal of one change, held from before the tree's rename until
// End. Runs that commit at once each hold the journals' folder shared; the
// next run finishes only journals that no run holds.
class Journal {
 public:
  // Writes the journal, on disk, and holds the folder; an error leaves no
  // journal, and the change goes on without one.
  kio::Error Begin(const kio::File& here, const Commit& commit);
  // Every step is done: the journal goes.
  void End();

 private:
  kio::File dir_;
  std::string file_;
};

// Keeps the package file `file` of the fetch folder as ./FILE, in place of
// any earlier one, on disk before it returns.
kio::Error KeepFetched(const kio::File& fetched, const kio::File& here, const std::string& file);

// Finishes the changes that killed runs left between a tree's rename and
// their last step, with a line for each one finished; removes the journals
// of changes that never reached the rename, and the files that a killed run
// left half written in the state folder's folder of new files. Nothing is
// done while another run commits: that run's journal is not a leftover.
void FinishCommits(Run& run, const kio::File& here);
