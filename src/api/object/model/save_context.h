// save options: what a save of objects leaves out, read by the save and by
// the steps it hands them to (terms, uniques).
#pragma once

namespace vyro::object {

// The flags of one save.
struct SaveContext {
  // No index rows for the saved objects, their dependents and their terms.
  bool SkipIndex = false;
  // Unique keys are neither checked nor stored; the caller records
  // violations afterwards with ConstraintCheck.
  bool SkipConstraints = false;
};

}  // namespace vyro::object
