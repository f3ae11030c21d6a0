#include "twinsvc/jobdefinition/JobDefinitionWriter.h"

#include "platform/core/Errors.h"
#include "platform/files/FileSystem.h"
#include "platform/paths/PathMap.h"
#include "twinsvc/Logger.h"
#include "twinsvc/implementation/EngineUtilities.h"

#include <pugixml.hpp>

#include <sys/stat.h>

#include <string>

namespace twinsvc {

namespace {

std::string Utf8(const CString& text) { return platform::ToUtf8(text.str()); }

const char* Bool(bool value) { return value ? "true" : "false"; }


void Attr(pugi::xml_node node, const char* name, const std::string& value) {
  node.append_attribute(name).set_value(value.c_str());
}

struct StringWriter : pugi::xml_writer {
  std::string bytes;
  void write(const void* data, size_t size) override { bytes.append(static_cast<const char*>(data), size); }
};

}  // namespace

const char16_t* CategoryWord(INT category) {
  switch (category) {
    case SC_NOW: return u"now";
    case SC_ONCE: return u"once";
    case SC_HOURLY: return u"hourly";
    case SC_DAILY: return u"daily";
    case SC_WEEKLY: return u"weekly";
    case SC_MONTHLY: return u"monthly";
    default: return u"continuous";
  }
}

std::string Job_Definition_Writer::Serialize(const JobDefinition& d) {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  decl.append_attribute("standalone") = "yes";

  pugi::xml_node shadow = doc.append_child("shadow");
  Attr(shadow, "version", "4.0");
  pugi::xml_node job = shadow.append_child("job");
  Attr(job, "name", Utf8(d.name));
  Attr(job, "active", Bool(d.active));
  Attr(job, "id", std::to_string(d.id));
  Attr(job, "revision", std::to_string(d.revision));
  Attr(job, "compression", Bool(d.compression));
  Attr(job, "retain_full_path", Bool(d.retain_full_path));
  Attr(job, "synch_deletion", Bool(d.synch_deletion));
  Attr(job, "description", Utf8(d.description));
  Attr(job, "pre_job_script", Utf8(d.pre_job_script));
  Attr(job, "post_job_script", Utf8(d.post_job_script));

  if (d.filter) {
    pugi::xml_node filter = job.append_child("filter");
    Attr(filter, "include", Bool(d.filter->include));
    Attr(filter, "pattern", Utf8(d.filter->pattern));
  }
  for (const DirectoryEntry& entry : d.directories) {
    pugi::xml_node directory = job.append_child("directory");
    Attr(directory, "path", Utf8(entry.path));
    Attr(directory, "uuid", Utf8(GuidToString(entry.volume_id)));
    for (const CString& file : entry.files) Attr(directory.append_child("file"), "path", Utf8(file));
  }
  pugi::xml_node destination = job.append_child("destination");
  Attr(destination, "path", Utf8(d.destination));
  Attr(destination, "uuid", Utf8(GuidToString(d.destination_volume_id)));

  const JobSchedule& s = d.schedule;
  const SYSTEMTIME& t = s.start_time;
  pugi::xml_node schedule = job.append_child("schedule");
  Attr(schedule, "category", Utf8(CategoryWord(s.category)));
  auto hu = [&](const char* name, WORD value) { Attr(schedule, name, std::to_string(value)); };
  switch (s.category) {
    case SC_ONCE:
      hu("at_year", t.wYear);
      hu("at_month", t.wMonth);
      hu("at_day", t.wDay);
      hu("at_hour", t.wHour);
      hu("at_minute", t.wMinute);
      hu("at_second", t.wSecond);
      break;
    case SC_HOURLY:
      hu("at_hour", t.wHour);
      hu("at_minute", t.wMinute);
      hu("at_second", t.wSecond);
      hu("every_hour", s.every_hours);
      hu("every_minute", s.every_minutes);
      break;
    case SC_DAILY:
    case SC_WEEKLY:
      hu("at_hour", t.wHour);
      hu("at_minute", t.wMinute);
      hu("at_second", t.wSecond);
      Attr(schedule, "weekday", std::to_string(static_cast<unsigned>(s.weekday)));
      break;
    case SC_MONTHLY:
      hu("at_hour", t.wHour);
      hu("at_minute", t.wMinute);
      hu("at_second", t.wSecond);
      hu("at_day", t.wDay);
      break;
    default:
      break;
  }

  StringWriter out;
  doc.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
  return out.bytes;
}

bool Job_Definition_Writer::Write(const char16_t* path, const JobDefinition* definition) {
  if (!path || !*path || !definition) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  auto linux = platform::ToLinuxPath(path);
  if (!linux) return false;
  std::string bytes = Serialize(*definition);
  DWORD e = platform::ReplaceFileLinux(*linux, bytes, 0600);
  if (e == ERROR_PATH_NOT_FOUND) {
    CString folder = parent_folder(path);
    bool existed = is_directory(folder);
    if (make_directory_chain(folder) == ERROR_SUCCESS) {
      // A folder made for job files holds commands the service runs.
      if (!existed)
        if (auto linuxFolder = platform::ToLinuxPath(folder.str())) ::chmod(linuxFolder->c_str(), 0700);
      e = platform::ReplaceFileLinux(*linux, bytes, 0600);
    }
  }
  if (e != ERROR_SUCCESS) {
    platform::SetLastError(e);
    return false;
  }
  return true;
}

HRESULT SaveJobDefinition(const JobDefinition& definition) {
  CString path = JobFilePath(definition.id);
  Job_Definition_Writer writer;
  if (path.IsEmpty() || EnsureJobFolder() != ERROR_SUCCESS || !writer.Write(path, &definition)) {
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Unable to save job (id=%u). err=%u, %m\n",
                static_cast<unsigned>(definition.id), platform::GetLastError());
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace twinsvc
