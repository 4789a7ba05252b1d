// Filled in by its unit.
