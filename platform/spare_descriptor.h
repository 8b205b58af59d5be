#ifndef QNT_PLATFORM_SPARE_DESCRIPTOR_H_
#define QNT_PLATFORM_SPARE_DESCRIPTOR_H_

// One descriptor held in reserve, so that a process whose descriptor table is
// full can still take one more for a moment: a server then accepts the waiting
// connection only to refuse it with a reply, instead of leaving the client in
// silence. The descriptor is a read-only open of /dev/null.
//
// Threads: one thread uses an object at a time.
class TSpareDescriptor {
 public:
  // Holds a descriptor when one is available.
  TSpareDescriptor();
  ~TSpareDescriptor();
  TSpareDescriptor(const TSpareDescriptor&) = delete;
  TSpareDescriptor& operator=(const TSpareDescriptor&) = delete;

  // Closes the reserve, freeing its slot; false when none was held.
  bool Release();
  // Takes a descriptor into reserve again when none is held and one is
  // available.
  void Restore();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

#endif  // QNT_PLATFORM_SPARE_DESCRIPTOR_H_
