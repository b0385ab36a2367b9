#pragma once
namespace support::json { struct Value {}; }
