#pragma once

// Registers every element class of the stored object types, the four roots and the search-result
// view at the element factory's points. The views they create are registered separately
// (ZovDBViewFactories.h).
void ZovDBRegisterElements();
