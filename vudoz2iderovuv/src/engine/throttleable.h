// The two bandwidth requesters of the engine: an object that reads from the
// network (an HTTP range connection, a peer connection) or sends to a peer
// asks the engine for a number of bytes and acts only when the engine grants
// them through one of these calls. Grants come on the engine's I/O thread.
//
// A requester that goes away first cancels its waiting requests with the
// engine (CP2SPEngine::cancel_request_download_bytes and its upload twin):
// the engine keeps raw pointers to them. Nobody deletes through these
// interfaces.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_THROTTLEABLE_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_THROTTLEABLE_H_

class IDownloadThrottleable {
 public:
  // The requester may now read |bytes| bytes.
  virtual void OnDownloadQuota(unsigned bytes) = 0;

 protected:
  ~IDownloadThrottleable() {}
};

class IUploadThrottleable {
 public:
  // The requester may now send |bytes| bytes.
  virtual void OnUploadQuota(unsigned bytes) = 0;

 protected:
  ~IUploadThrottleable() {}
};

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_THROTTLEABLE_H_
