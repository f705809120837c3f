#pragma once

// Connects the MP3, MP4-family and RIFF promoters to their registration rows.
void MetaGenRegisterMusicPromoters();
