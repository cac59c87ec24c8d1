// Darwin's ACLs (Libc include/sys/acl.h): extended ACLs only (ACL_TYPE_EXTENDED), allow and deny
// entries with NFSv4-like permissions and inheritance flags. acl_get_entry returns 0 for an
// entry and -1 past the last one; acl_get_perm_np and acl_get_flag_np return 1 or 0.
#pragma once

#include <sys/types.h>

// Several bits have two names, one for files and one for directories: READ_DATA and LIST_DIRECTORY
// are both 1 << 1 = 2, so setting or testing one does the same to the other.
#define __DARWIN_ACL_READ_DATA (1 << 1)
#define __DARWIN_ACL_LIST_DIRECTORY __DARWIN_ACL_READ_DATA
#define __DARWIN_ACL_WRITE_DATA (1 << 2)
#define __DARWIN_ACL_ADD_FILE __DARWIN_ACL_WRITE_DATA
#define __DARWIN_ACL_EXECUTE (1 << 3)
#define __DARWIN_ACL_SEARCH __DARWIN_ACL_EXECUTE
#define __DARWIN_ACL_DELETE (1 << 4)
#define __DARWIN_ACL_APPEND_DATA (1 << 5)
#define __DARWIN_ACL_ADD_SUBDIRECTORY __DARWIN_ACL_APPEND_DATA
#define __DARWIN_ACL_DELETE_CHILD (1 << 6)
#define __DARWIN_ACL_READ_ATTRIBUTES (1 << 7)
#define __DARWIN_ACL_WRITE_ATTRIBUTES (1 << 8)
#define __DARWIN_ACL_READ_EXTATTRIBUTES (1 << 9)
#define __DARWIN_ACL_WRITE_EXTATTRIBUTES (1 << 10)
#define __DARWIN_ACL_READ_SECURITY (1 << 11)
#define __DARWIN_ACL_WRITE_SECURITY (1 << 12)
#define __DARWIN_ACL_CHANGE_OWNER (1 << 13)
#define __DARWIN_ACL_SYNCHRONIZE (1 << 20)

// Plain tag values, not bits to combine: 1 | 2 = 3 is no tag.
#define __DARWIN_ACL_EXTENDED_ALLOW 1
#define __DARWIN_ACL_EXTENDED_DENY 2

// These bits overlap the permission bits in value: 1 << 4 = 16 is ENTRY_INHERITED here but DELETE
// above. Flags and permissions therefore have to stay in separate sets.
#define __DARWIN_ACL_ENTRY_INHERITED (1 << 4)
#define __DARWIN_ACL_ENTRY_FILE_INHERIT (1 << 5)
#define __DARWIN_ACL_ENTRY_DIRECTORY_INHERIT (1 << 6)
#define __DARWIN_ACL_ENTRY_LIMIT_INHERIT (1 << 7)
#define __DARWIN_ACL_ENTRY_ONLY_INHERIT (1 << 8)
#define __DARWIN_ACL_FLAG_NO_INHERIT (1 << 17)

#define ACL_MAX_ENTRIES 128

// The paired names are equal enumerators, so a switch can't have a case for both. Or'ing two
// values gives an int, which C++ won't turn back into acl_perm_t without a cast; acl_add_perm
// takes one permission per call.
typedef enum {
  ACL_READ_DATA = __DARWIN_ACL_READ_DATA,
  ACL_LIST_DIRECTORY = __DARWIN_ACL_LIST_DIRECTORY,
  ACL_WRITE_DATA = __DARWIN_ACL_WRITE_DATA,
  ACL_ADD_FILE = __DARWIN_ACL_ADD_FILE,
  ACL_EXECUTE = __DARWIN_ACL_EXECUTE,
  ACL_SEARCH = __DARWIN_ACL_SEARCH,
  ACL_DELETE = __DARWIN_ACL_DELETE,
  ACL_APPEND_DATA = __DARWIN_ACL_APPEND_DATA,
  ACL_ADD_SUBDIRECTORY = __DARWIN_ACL_ADD_SUBDIRECTORY,
  ACL_DELETE_CHILD = __DARWIN_ACL_DELETE_CHILD,
  ACL_READ_ATTRIBUTES = __DARWIN_ACL_READ_ATTRIBUTES,
  ACL_WRITE_ATTRIBUTES = __DARWIN_ACL_WRITE_ATTRIBUTES,
  ACL_READ_EXTATTRIBUTES = __DARWIN_ACL_READ_EXTATTRIBUTES,
  ACL_WRITE_EXTATTRIBUTES = __DARWIN_ACL_WRITE_EXTATTRIBUTES,
  ACL_READ_SECURITY = __DARWIN_ACL_READ_SECURITY,
  ACL_WRITE_SECURITY = __DARWIN_ACL_WRITE_SECURITY,
  ACL_CHANGE_OWNER = __DARWIN_ACL_CHANGE_OWNER,
  ACL_SYNCHRONIZE = __DARWIN_ACL_SYNCHRONIZE,
} acl_perm_t;

typedef enum {
  ACL_UNDEFINED_TAG = 0,
  ACL_EXTENDED_ALLOW = __DARWIN_ACL_EXTENDED_ALLOW,
  ACL_EXTENDED_DENY = __DARWIN_ACL_EXTENDED_DENY
} acl_tag_t;

// A zeroed acl_type_t is ACL_TYPE_ACCESS, not ACL_TYPE_EXTENDED (256), so the type has to be set
// explicitly.
typedef enum {
  ACL_TYPE_EXTENDED = 0x00000100,
  ACL_TYPE_ACCESS = 0x00000000,
  ACL_TYPE_DEFAULT = 0x00000001,
  ACL_TYPE_AFS = 0x00000002,
  ACL_TYPE_CODA = 0x00000003,
  ACL_TYPE_NTFS = 0x00000004,
  ACL_TYPE_NWFS = 0x00000005
} acl_type_t;

#define ACL_UNDEFINED_ID NULL

// NEXT and LAST are negative, which keeps them apart from entry indexes counted from 0.
typedef enum { ACL_FIRST_ENTRY = 0, ACL_NEXT_ENTRY = -1, ACL_LAST_ENTRY = -2 } acl_entry_id_t;

typedef enum {
  ACL_FLAG_DEFER_INHERIT = (1 << 0),
  ACL_FLAG_NO_INHERIT = __DARWIN_ACL_FLAG_NO_INHERIT,
  ACL_ENTRY_INHERITED = __DARWIN_ACL_ENTRY_INHERITED,
  ACL_ENTRY_FILE_INHERIT = __DARWIN_ACL_ENTRY_FILE_INHERIT,
  ACL_ENTRY_DIRECTORY_INHERIT = __DARWIN_ACL_ENTRY_DIRECTORY_INHERIT,
  ACL_ENTRY_LIMIT_INHERIT = __DARWIN_ACL_ENTRY_LIMIT_INHERIT,
  ACL_ENTRY_ONLY_INHERIT = __DARWIN_ACL_ENTRY_ONLY_INHERIT
} acl_flag_t;

// Left incomplete, so callers can hold and pass pointers but can't read fields or copy an object
// by value.
struct _acl;
struct _acl_entry;
struct _acl_permset;
struct _acl_flagset;

typedef struct _acl* acl_t;
typedef struct _acl_entry* acl_entry_t;
typedef struct _acl_permset* acl_permset_t;
typedef struct _acl_flagset* acl_flagset_t;

// Holds or'ed acl_perm_t bits, such as READ_DATA | WRITE_DATA = 2 | 4 = 6.
typedef u_int64_t acl_permset_mask_t;

extern "C" {
acl_t acl_dup(acl_t acl);
// Takes void* because it releases ACLs as well as the qualifiers and text that acl_get_qualifier
// and acl_to_text return.
int acl_free(void* obj_p);
acl_t acl_init(int count);

int acl_copy_entry(acl_entry_t dest_d, acl_entry_t src_d);
// The ACL is passed by address because adding an entry may move its storage; use the handle as it
// stands after the call.
int acl_create_entry(acl_t* acl_p, acl_entry_t* entry_p);
// The index matters because entries are evaluated in order, so a deny placed after an allow for
// the same permission may come too late.
int acl_create_entry_np(acl_t* acl_p, acl_entry_t* entry_p, int entry_index);
int acl_delete_entry(acl_t acl, acl_entry_t entry_d);
// Start with ACL_FIRST_ENTRY and go on with ACL_NEXT_ENTRY. A loop written for Linux's libacl,
// which runs while the result is 1, would stop before the first entry here. The entry belongs to
// the ACL and isn't freed by itself.
int acl_get_entry(acl_t acl, int entry_id, acl_entry_t* entry_p);
int acl_valid(acl_t acl);
int acl_valid_fd_np(int fd, acl_type_t type, acl_t acl);
int acl_valid_file_np(const char* path, acl_type_t type, acl_t acl);
int acl_valid_link_np(const char* path, acl_type_t type, acl_t acl);

int acl_add_perm(acl_permset_t permset_d, acl_perm_t perm);
int acl_calc_mask(acl_t* acl_p);
int acl_clear_perms(acl_permset_t permset_d);
int acl_delete_perm(acl_permset_t permset_d, acl_perm_t perm);
int acl_get_perm_np(acl_permset_t permset_d, acl_perm_t perm);
// The permset refers to the entry's own permissions, so changes made through it act on that entry.
int acl_get_permset(acl_entry_t entry_d, acl_permset_t* permset_p);
int acl_set_permset(acl_entry_t entry_d, acl_permset_t permset_d);

int acl_maximal_permset_mask_np(acl_permset_mask_t* mask_p);
int acl_get_permset_mask_np(acl_entry_t entry_d, acl_permset_mask_t* mask_p);
int acl_set_permset_mask_np(acl_entry_t entry_d, acl_permset_mask_t mask);

int acl_add_flag_np(acl_flagset_t flagset_d, acl_flag_t flag);
int acl_clear_flags_np(acl_flagset_t flagset_d);
int acl_delete_flag_np(acl_flagset_t flagset_d, acl_flag_t flag);
int acl_get_flag_np(acl_flagset_t flagset_d, acl_flag_t flag);
// The object is an ACL or one of its entries, hence void*: NO_INHERIT goes on the ACL, the
// ACL_ENTRY_ flags on an entry. The compiler can't catch a wrong pointer, such as an acl_t* in
// place of an acl_t.
int acl_get_flagset_np(void* obj_p, acl_flagset_t* flagset_p);
int acl_set_flagset_np(void* obj_p, acl_flagset_t flagset_d);

void* acl_get_qualifier(acl_entry_t entry_d);
int acl_get_tag_type(acl_entry_t entry_d, acl_tag_t* tag_type_p);
int acl_set_qualifier(acl_entry_t entry_d, const void* tag_qualifier_p);
int acl_set_tag_type(acl_entry_t entry_d, acl_tag_t tag_type);

int acl_delete_def_file(const char* path_p);
acl_t acl_get_fd(int fd);
acl_t acl_get_fd_np(int fd, acl_type_t type);
// A file without an ACL gives null with errno ENOENT, which callers need to tell from a real
// failure. A returned ACL is released with acl_free.
acl_t acl_get_file(const char* path_p, acl_type_t type);
acl_t acl_get_link_np(const char* path_p, acl_type_t type);
int acl_set_fd(int fd, acl_t acl);
// Here the ACL comes before the type; the path calls below take the type first.
int acl_set_fd_np(int fd, acl_t acl, acl_type_t acl_type);
int acl_set_file(const char* path_p, acl_type_t type, acl_t acl);
int acl_set_link_np(const char* path_p, acl_type_t type, acl_t acl);

ssize_t acl_copy_ext(void* buf_p, acl_t acl, ssize_t size);
// The native form keeps the host's byte order, so its buffer has to be read back with
// acl_copy_int_native; acl_copy_ext pairs with acl_copy_int. acl_size gives the buffer size
// needed.
ssize_t acl_copy_ext_native(void* buf_p, acl_t acl, ssize_t size);
acl_t acl_copy_int(const void* buf_p);
acl_t acl_copy_int_native(const void* buf_p);
acl_t acl_from_text(const char* buf_p);
ssize_t acl_size(acl_t acl);
char* acl_to_text(acl_t acl, ssize_t* len_p);
}
