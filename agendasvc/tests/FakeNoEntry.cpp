// A libAuxcore.so without the SendMessageDLL entry.
extern "C" int SomethingElse() { return 0; }
