#ifndef QNT_PLATFORM_COMPONENT_H_
#define QNT_PLATFORM_COMPONENT_H_

#include <vector>

enum class TOperation { opInsert, opRemove };

// The plain component base: a component that refers to another one it did not
// create asks to be told when that one is destroyed (FreeNotification) and then
// forgets it in Notification. Ownership itself is plain C++ (members and
// std::unique_ptr). Not thread-safe: components are wired and destroyed on one
// thread.
class TQnBaseComponent {
 public:
  TQnBaseComponent() = default;
  TQnBaseComponent(const TQnBaseComponent&) = delete;
  TQnBaseComponent& operator=(const TQnBaseComponent&) = delete;
  // Tells every component registered either way that this one is going away.
  virtual ~TQnBaseComponent();

  // From now on `other` is told (Notification with opRemove) when this component
  // is destroyed, and this one when `other` is. Registering twice is harmless.
  void FreeNotification(TQnBaseComponent* other);
  // Undoes FreeNotification in both directions.
  void RemoveFreeNotification(TQnBaseComponent* other);

 protected:
  // Called with opRemove while `component`, registered with FreeNotification, is
  // being destroyed; overrides forget their references to it.
  virtual void Notification(TQnBaseComponent* component, TOperation operation);

 private:
  std::vector<TQnBaseComponent*> notified_;
};

#endif  // QNT_PLATFORM_COMPONENT_H_
