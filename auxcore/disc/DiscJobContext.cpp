/*
 * Defines both members where CDiscVolumeWriter is a complete type, which the unique_ptr needs to
 * delete it.
 */
#include "auxcore/disc/DiscJobContext.h"

#include "auxcore/disc/DiscVolumeWriter.h"

CDiscJobContext::CDiscJobContext() = default;
CDiscJobContext::~CDiscJobContext() = default;
