// The whole file layer: the Env seam, handles, attributes, searches and
// operations by name.
#pragma once

#include "platform/files/Env.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileHandle.h"
#include "platform/files/FileSystem.h"
#include "platform/files/FindFile.h"
