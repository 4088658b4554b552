#pragma once
// The icons of the account lists, by the index an AccountEntry's kind gives: 0 a group, 1 a user, 2 a disabled user.

class CImageList;

// A new 16 by 16 masked image list of the three icons; the caller owns it.
CImageList* CreateAccountImageList();
